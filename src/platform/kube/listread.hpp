// Reading list answers as a stream: each item is decoded while the answer arrives and handed on
// at once, keeping only the fields the caller names; no document of the whole list is built.
//
//   kube::FieldMask mask({{"metadata", "name"}, {"spec", "version"}});
//   BREVIK_CHECK(dynamic.listEach(gvr, {.namespaceName = "ns"}, mask, sink));
//
// Lists are read page by page (ListOptions::limit, kDefaultListPageSize when 0), following the
// server's metadata.continue. When a continue token has expired (410 Gone) the sink is told to
// start over and the list is read again whole in one answer, as Kubernetes clients do, so a sink
// never ends up with a partial list.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kube/transport.hpp"
#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::kube {

// Items asked for per page. Each page is a request of its own, answered only after the one before
// (measured against the simulator with 20,000 Machines: a page of 500 costs about 8 ms, so pages
// of 500 added about 0.3 s to a list that reads whole in 36 ms); pages of 5,000 keep that to a
// few requests while still bounding what one answer holds.
inline constexpr int64_t kDefaultListPageSize = 5000;

// The fields of an object to keep: each path names a field (keys, not dotted text, since label
// keys hold dots) whose whole value is kept. Inside lists a path applies to every element:
// {"status", "conditions", "type"} keeps only the type of each condition. An empty mask keeps
// everything.
class FieldMask {
 public:
  struct Node {
    std::map<std::string, Node, std::less<>> children;
    bool whole = false;  // keep this value entirely
    int slot = -1;       // of a FieldPaths leaf: the path's position
  };

  FieldMask() { root_.whole = true; }
  FieldMask(std::initializer_list<std::initializer_list<std::string_view>> paths);
  explicit FieldMask(const std::vector<std::vector<std::string>>& paths);

  const Node& root() const { return root_; }
  bool keepsAll() const { return root_.whole; }

 private:
  void add(auto&& path);
  Node root_;
};

// Fields read from each item of a list into ItemFields, by path (keys, as in FieldMask); the
// value at each path is kept whole. Paths may not lie inside one another.
//
//   kube::FieldPaths paths({{"metadata", "name"}, {"spec", "replicas"}});
//   ... fields.at(1)   // spec.replicas of the current item, or nullptr
class FieldPaths {
 public:
  FieldPaths(std::initializer_list<std::initializer_list<std::string_view>> paths);
  explicit FieldPaths(const std::vector<std::vector<std::string_view>>& paths);

  size_t size() const { return size_; }
  const FieldMask::Node& root() const { return root_; }

 private:
  void add(auto&& path);
  FieldMask::Node root_;
  size_t size_ = 0;
};

// The values of one item at the positions of a FieldPaths. The buffers are reused from item to
// item, so reading an item whose values fit them allocates nothing.
class ItemFields {
 public:
  // The value at the i-th path; nullptr when the item does not have it.
  const Json* at(size_t i) const { return i < present_.size() && present_[i] ? &values_[i] : nullptr; }

  // For the reader: every value absent, then values set one by one.
  void start(size_t count) {
    values_.resize(count);
    present_.assign(count, 0);
  }
  Json& set(size_t i) {
    present_[i] = 1;
    return values_[i];
  }
  void unset(size_t i) { present_[i] = 0; }

 private:
  std::vector<Json> values_;
  std::vector<char> present_;
};

// What a reader of a list does with its items.
class ItemSink {
 public:
  virtual ~ItemSink() = default;
  // One item (an object, unless the server sent something else), reduced to the mask. An error
  // stops the read and is its result.
  [[nodiscard]] virtual Result<void> item(Json&& item) = 0;
  // Everything received so far is void: the list is being read again from its start.
  virtual void restart() = 0;
};

// An ItemSink of two functions (restart may be empty when nothing is kept between items).
class FunctionSink final : public ItemSink {
 public:
  FunctionSink(std::function<Result<void>(Json&&)> item, std::function<void()> restart = {})
      : item_(std::move(item)), restart_(std::move(restart)) {}
  Result<void> item(Json&& item) override { return item_(std::move(item)); }
  void restart() override {
    if (restart_) restart_();
  }

 private:
  std::function<Result<void>(Json&&)> item_;
  std::function<void()> restart_;
};

// What a list answer says of itself (its metadata).
struct ListMeta {
  std::string resourceVersion;
  std::string continueToken;
  Json raw = Json::object();
};

// Decodes one list answer from the source: items go to `item` (masked), the metadata is
// returned. Texts that are not valid UTF-8 read with U+FFFD in place of the bad bytes, as whole
// answers do. Failures read "unable to decode the server's answer: <parser message>".
[[nodiscard]] Result<ListMeta> decodeList(BodySource& source, const FieldMask& mask,
                                          const std::function<Result<void>(Json&&)>& item);

// The same reading, with each item's values at the paths handed to `item` (valid during the
// call) instead of an object: nothing of an item is made but those values. The answers accepted
// and the failures are those of decodeList.
[[nodiscard]] Result<ListMeta> decodeListFields(
    BodySource& source, const FieldPaths& paths,
    const std::function<Result<void>(const ItemFields&)>& item);

}  // namespace brevik::kube
