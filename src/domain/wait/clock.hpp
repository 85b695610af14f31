// The clock every wait reads and sleeps through, so that tests replace time itself.
//
//   wait::FakeClock clock;                 // starts at a fixed instant
//   runWait(..., clock);                   // sleeps return at once and move the clock forward
//   EXPECT_EQ(clock.sleeps().size(), 120);
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "util/duration.hpp"

namespace brevik::wait {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual TimePoint now() const = 0;
  // Blocks the calling thread for the duration (nothing for zero or negative durations).
  virtual void sleepFor(Duration d) = 0;
};

// The system clock and a real sleep.
class RealClock final : public Clock {
 public:
  TimePoint now() const override;
  void sleepFor(Duration d) override;
};

// The process-wide real clock.
Clock& realClock();

// A clock that only moves when slept on or advanced; records every sleep. Safe to share between
// threads.
class FakeClock final : public Clock {
 public:
  // Starts at 2024-05-01 10:00:00 UTC.
  FakeClock();
  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint now() const override;
  void sleepFor(Duration d) override;
  void advance(Duration d);
  // Every duration passed to sleepFor, in order.
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::vector<Duration> sleeps_;
};

}  // namespace brevik::wait
