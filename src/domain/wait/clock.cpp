/*
 * Supplies real time for production waits and a mutex-guarded simulated time whose sleeps return
 * at once and are recorded.
 */
#include "wait/clock.hpp"

#include <thread>

namespace brevik::wait {

TimePoint RealClock::now() const {
  return std::chrono::system_clock::now();
}

void RealClock::sleepFor(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

// Built on the first call; C++ makes that initialisation thread-safe.
Clock& realClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock()
    : now_(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(10)) {}

TimePoint FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::sleepFor(Duration d) {
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  // Zero and negative sleeps are recorded above but do not move the time.
  if (d > Duration::zero()) now_ += std::chrono::duration_cast<TimePoint::duration>(d);
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
}

std::vector<Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace brevik::wait
