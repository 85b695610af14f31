// Bounded polling: call a getter at once and then every interval until it succeeds, an admission
// webhook refuses the request, or the timeout passes. A timeout returns the getter's last error,
// which says what was still missing, rather than a generic timeout.
//
//   auto secret = wait::pollImmediateWithGetter<Json>(clock, 5s, 30min,
//                                                     [&] { return getSecret(name); }, log);
#pragma once

#include <functional>
#include <string>

#include "kube/errors.hpp"
#include "util/deadline.hpp"
#include "util/duration.hpp"
#include "util/error.hpp"
#include "wait/clock.hpp"
#include "wait/progress.hpp"

namespace brevik::wait {

// An admission refusal is never retried (see kube/errors.hpp).
using kube::isDeniedRequestError;

// Calls `getter` at once and then every `interval`. Success ends the poll with the value; an
// admission refusal ends it at once with that error; other errors are logged at verbosity 6 as
// "<error>, retrying" and tried again while the next attempt would start before `timeout` has
// passed; then the last error is returned. No request of an attempt outlives the timeout.
// Calls `f` with the poll's time left as the deadline of every request it sends: an attempt
// that started in time still ends when the poll does, however slowly the server answers.
template <class F>
auto attemptWithin(Clock& clock, TimePoint start, Duration timeout, const F& f) {
  deadline::Scope scope(deadline::in(timeout - (clock.now() - start)));
  return f();
}

template <class T>
[[nodiscard]] Result<T> pollImmediateWithGetter(Clock& clock, Duration interval, Duration timeout,
                                                const std::function<Result<T>()>& getter,
                                                const LogFn& log = {}) {
  const TimePoint start = clock.now();
  for (;;) {
    Result<T> r = attemptWithin(clock, start, timeout, getter);
    if (r) return r;
    if (isDeniedRequestError(r.error())) return r;
    if (log) log(6, r.error().message() + ", retrying");
    if (clock.now() - start + interval >= timeout) return r;
    clock.sleepFor(interval);
  }
}

}  // namespace brevik::wait
