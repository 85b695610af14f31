// Time as the access client and its waits see it: what time it is, and sleeping. The real clock
// for the plug-in, a fake one for tests (sleeping only moves its time forward).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "util/duration.hpp"

namespace brevik::clusterclient {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic time for intervals and timeouts.
  virtual Instant now() = 0;
  // Wall-clock time (UTC) for timestamps written to objects.
  virtual WallTime wallNow() = 0;
  virtual void sleep(Duration d) = 0;
};

class RealClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() override { return std::chrono::system_clock::now(); }
  void sleep(Duration d) override;
};

// The process-wide real clock.
Clock& realClock();

// Time stands still until someone sleeps or calls advance(). Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1714558830)));
  Instant now() override;
  WallTime wallNow() override;
  void sleep(Duration d) override;
  void advance(Duration d);
  // Every sleep so far, in order.
  std::vector<Duration> sleeps() const;
  // Called after each sleep (with the clock already moved), e.g. to change the world.
  void onSleep(std::function<void(Duration)> hook);

 private:
  mutable std::mutex mu_;
  Duration elapsed_{0};
  WallTime wallStart_;
  std::vector<Duration> sleeps_;
  std::function<void(Duration)> hook_;
};

}  // namespace brevik::clusterclient
