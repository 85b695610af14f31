/*
 * Keeps one deadline per thread: a Scope can tighten it on construction and puts the former value
 * back on destruction, so scopes must end in reverse order of opening.
 */
#include "util/deadline.hpp"

namespace brevik::deadline {
namespace {
thread_local std::optional<Clock::time_point> inForce;
}

std::optional<Clock::time_point> in(Duration d) {
  const auto now = Clock::now();
  if (d <= Duration::zero()) return now;
  const auto room = std::chrono::duration_cast<Duration>(Clock::time_point::max() - now);
  // Adding a duration this long would overflow the clock's time point, so it counts as no
  // deadline.
  if (d >= room) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

std::optional<Clock::time_point> current() {
  return inForce;
}

std::optional<Duration> remaining() {
  if (!inForce) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*inForce - Clock::now());
}

Scope::Scope(std::optional<Clock::time_point> deadline) : saved_(inForce) {
  if (deadline && (!inForce || *deadline < *inForce)) inForce = deadline;
}

Scope::~Scope() {
  inForce = saved_;
}

}  // namespace brevik::deadline
