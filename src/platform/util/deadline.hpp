// The deadline of the operation the current thread serves. An operation that must end by a time
// (a poll with a timeout, a wait) opens a `deadline::Scope`; every request sent on the thread
// while it is open is cut when the time comes, however slowly the server answers. Scopes nest and
// the earlier deadline holds. Work handed to another thread takes the deadline with it:
//
//   deadline::Scope scope(deadline::Clock::now() + 3s);
//   auto version = discovery.serverVersion();      // cut after 3 s at the latest
//   std::async([d = deadline::current()] { deadline::Scope s(d); ... });
#pragma once

#include <chrono>
#include <optional>

#include "util/duration.hpp"

namespace brevik::deadline {

using Clock = std::chrono::steady_clock;

// The time `d` from now (now when `d` is negative); nothing when that is beyond what the clock
// holds, i.e. no deadline at all.
std::optional<Clock::time_point> in(Duration d);

// The deadline in force on this thread, if any.
std::optional<Clock::time_point> current();

// The time left before it (zero or less once it has passed), or nothing when none is in force.
std::optional<Duration> remaining();

class Scope {
 public:
  // No deadline (nothing) leaves the one in force unchanged.
  explicit Scope(std::optional<Clock::time_point> deadline);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::optional<Clock::time_point> saved_;
};

}  // namespace brevik::deadline
