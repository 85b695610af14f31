// Fault injection for reliability tests: `--fault SPEC`, repeatable.
//
// SPEC is a comma-separated list of key=value settings:
//   verb=GET              HTTP method to match (any when absent)
//   path=/apis/x/*        path glob: '*' matches any run of characters ('/' included), '?' one;
//   path=~^/api/.*$       a leading '~' makes it an RE2 regular expression (full match)
//   count=N               fire on the first N matching requests only (default: every one)
//   rate=0.3              fire on this fraction of matching requests (deterministic sequence)
// and one action:
//   status=500|503|429... answer with this code and a Status body (429 and 503 carry
//                         "Retry-After: <retry-after or 1>")
//   retry-after=2         seconds, for status=429/503
//   drop                  (or action=drop) close the connection without an answer
//   delay=2s              wait this long, then serve normally (combinable with an action)
//   truncate=100          serve normally but cut the body after 100 bytes and close
//   deny=MESSAGE          answer 403 with `admission webhook "<webhook>" denied the request:
//                         MESSAGE`; MESSAGE runs to the end of SPEC (commas allowed), so deny
//                         comes last; webhook=NAME before it sets the webhook name
//                         (default "validation.supervisor-sim.local")
// Examples:
//   verb=GET,path=/apis/cluster.x-k8s.io/*,status=503,count=2
//   path=/api/v1/namespaces/*/secrets/*,action=drop,count=1
//   verb=POST,path=*/clusters,webhook=clusters.policy,deny=name is reserved
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simkit/counted_rules.hpp"
#include "util/error.hpp"

namespace re2 {
class RE2;
}

namespace sim {

enum class FaultAction { None, Status, Drop, Truncate, Deny };

struct FaultRule {
  std::string spec;  // as given
  std::string verb;
  std::string pathPattern;
  std::shared_ptr<re2::RE2> pathRe;
  FaultAction action = FaultAction::None;
  int status = 0;
  int retryAfter = 1;
  size_t truncateAt = 0;
  std::chrono::milliseconds delay{0};
  std::string webhook = "validation.supervisor-sim.local";
  std::string message;
  long count = -1;  // remaining firings; -1 unlimited
  double rate = 1.0;
};

[[nodiscard]] brevik::Result<FaultRule> parseFault(std::string_view spec);

// What to do with one request.
struct FaultDecision {
  FaultAction action = FaultAction::None;
  int status = 0;
  int retryAfter = 1;
  size_t truncateAt = 0;
  std::chrono::milliseconds delay{0};
  std::string message;  // full denial text for Deny
};

class FaultSet {
 public:
  void add(FaultRule rule);
  void clear();
  // The first matching rule that fires decides (delays of earlier matching rules add up).
  FaultDecision decide(std::string_view verb, std::string_view path);
  bool empty() const;

 private:
  simkit::CountedRules<FaultRule> rules_;
  uint64_t draw_ = 0;  // under the rules' lock
};

}  // namespace sim
