// Label and field selectors as the Kubernetes API takes them in `labelSelector=` and
// `fieldSelector=` query parameters.
//
//   auto sel =
//   LabelSelector::parse("cluster.x-k8s.io/cluster-name=c1,!cluster.x-k8s.io/control-plane"); if
//   (sel && sel->matches(object["metadata"]["labels"])) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace sim {

using brevik::Json;
using brevik::Result;

// Requirements joined by commas: key=v, key==v, key!=v, key, !key, key in (a,b), key notin (a,b).
class LabelSelector {
 public:
  enum class Op { Equals, NotEquals, Exists, NotExists, In, NotIn };
  struct Requirement {
    std::string key;
    Op op;
    std::vector<std::string> values;
  };

  // An empty text selects everything. Errors read like the API server's 400 message.
  [[nodiscard]] static Result<LabelSelector> parse(std::string_view text);
  // `labels` is the object's metadata.labels (null or an object of strings).
  bool matches(const Json& labels) const;
  bool empty() const { return reqs_.empty(); }
  const std::vector<Requirement>& requirements() const { return reqs_; }

 private:
  std::vector<Requirement> reqs_;
};

// Requirements joined by commas: field=v, field==v, field!=v. A field is a dotted path into the
// object ("metadata.name", "metadata.namespace", "type", "status.phase"); an absent field reads
// as "".
class FieldSelector {
 public:
  struct Requirement {
    std::string field;
    bool equals = true;
    std::string value;
  };

  [[nodiscard]] static Result<FieldSelector> parse(std::string_view text);
  bool matches(const Json& object) const;
  bool empty() const { return reqs_.empty(); }
  // The name when the selector pins exactly one (metadata.name=x), else empty.
  std::string pinnedName() const;

 private:
  std::vector<Requirement> reqs_;
};

}  // namespace sim
