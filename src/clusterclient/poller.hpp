// Retrying calls until they succeed: the four polling operations every access-client call that
// may meet a starting or briefly unreachable server runs under.
//
//   auto poller = NewPoller();
//   auto v = poller->PollImmediateWithGetter(5s, 30s, [&]() -> GetterResult {
//     auto r = fetch();
//     if (!r) return GetterResult::failure(r.error());
//     return GetterResult::success(*r);
//   });
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>

#include "clusterclient/clock.hpp"
#include "util/duration.hpp"
#include "util/error.hpp"

namespace brevik::clusterclient {

// The value and the error of one getter call (both may be present).
struct GetterResult {
  std::any value;
  std::optional<Error> error;
  static GetterResult success(std::any value = {}) { return {std::move(value), std::nullopt}; }
  static GetterResult failure(Error error, std::any value = {}) {
    return {std::move(value), std::move(error)};
  }
};

using GetterFunc = std::function<GetterResult()>;
// Reports whether the goal is reached; an error ends the poll.
using ConditionFunc = std::function<Result<bool>()>;

class Poller {
 public:
  virtual ~Poller() = default;
  // Evaluates the condition now and then every interval until it is done, fails, or the timeout
  // passes ("timed out waiting for the condition").
  [[nodiscard]] virtual Result<void> PollImmediate(Duration interval, Duration timeout,
                                                   ConditionFunc condition) = 0;
  // The same without a timeout.
  [[nodiscard]] virtual Result<void> PollImmediateInfinite(Duration interval,
                                                           ConditionFunc condition) = 0;
  // The getter's value is a bool meaning "stop". Stop: the poll ends with the getter's error
  // (logged at verbosity 6). Otherwise no error ends it successfully, an admission refusal ends it
  // with that error, and any other error is logged with ", retrying" and the poll goes on.
  [[nodiscard]] virtual Result<void> PollImmediateInfiniteWithGetter(Duration interval,
                                                                     GetterFunc getter) = 0;
  // Calls the getter now and then every interval: success returns its value; an admission refusal
  // ends the poll at once; other errors are logged at verbosity 6 with ", retrying". When the
  // timeout passes the result is the getter's last error.
  [[nodiscard]] virtual Result<std::any> PollImmediateWithGetter(Duration interval,
                                                                 Duration timeout,
                                                                 GetterFunc getter) = 0;
};

// The standard poller on the given clock (the real one by default).
std::shared_ptr<Poller> NewPoller(Clock& clock = realClock());

}  // namespace brevik::clusterclient
