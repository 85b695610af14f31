// Retrying calls until they succeed: the four polling operations that every access-client call
// which may meet a starting or briefly unreachable server runs under.
//
//   auto poller = NewPoller(clock);
//   auto v = poller->PollImmediateWithGetter(5s, 30s, [&]() -> GetterResult {
//     auto r = fetch();
//     if (!r) return GetterResult::failure(r.error());
//     return GetterResult::success(*r);
//   });
//
// The standard poller reads and sleeps through a wait::Clock, so tests replace time itself.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "util/duration.hpp"
#include "util/error.hpp"
#include "wait/clock.hpp"

namespace brevik::access {

// The value and the error of one getter call; both may be present (the infinite poll reads the
// value as "stop" beside the error).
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
  // passes ("timed out waiting for the condition", kind Timeout).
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
  // timeout passes the result is the getter's last error, not a generic timeout.
  [[nodiscard]] virtual Result<std::any> PollImmediateWithGetter(Duration interval,
                                                                 Duration timeout,
                                                                 GetterFunc getter) = 0;
};

// The standard poller on the given clock (the real one by default). Bounded polls follow the
// rules of wait::pollImmediateWithGetter.
std::shared_ptr<Poller> NewPoller(wait::Clock& clock = wait::realClock());

// PollImmediateWithGetter for a getter of a typed result.
template <class T>
[[nodiscard]] Result<T> pollWithGetter(Poller& poller, Duration interval, Duration timeout,
                                       const std::function<Result<T>()>& getter) {
  auto r = poller.PollImmediateWithGetter(interval, timeout, [&]() -> GetterResult {
    auto one = getter();
    if (!one) return GetterResult::failure(std::move(one).error());
    if constexpr (std::is_void_v<T>) {
      return GetterResult::success();
    } else {
      return GetterResult::success(std::move(*one));
    }
  });
  if (!r) return fail(std::move(r).error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::any_cast<T>(std::move(*r));
  }
}

}  // namespace brevik::access
