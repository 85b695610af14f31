/*
 * Provides a real clock whose sleep blocks the thread, and a fake one that keeps a start time plus
 * an elapsed duration. Sleeping or advancing the fake clock moves that one duration, so its
 * monotonic and wall readings shift together.
 */
#include "clusterclient/clock.hpp"

#include <thread>

namespace brevik::clusterclient {

void RealClock::sleep(Duration d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

Clock& realClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(WallTime start) : wallStart_(start) {}

Clock::Instant FakeClock::now() {
  std::lock_guard lock(mu_);
  return Instant(std::chrono::duration_cast<Instant::duration>(elapsed_));
}

Clock::WallTime FakeClock::wallNow() {
  std::lock_guard lock(mu_);
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

void FakeClock::sleep(Duration d) {
  std::function<void(Duration)> hook;
  {
    std::lock_guard lock(mu_);
    if (d.count() > 0) elapsed_ += d;
    sleeps_.push_back(d);
    hook = hook_;
  }
  // Runs on a copy after mu_ is released; a hook that calls now() or advance() would otherwise
  // lock the mutex twice.
  if (hook) hook(d);
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  elapsed_ += d;
}

std::vector<Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::onSleep(std::function<void(Duration)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace brevik::clusterclient
