// The simulator's clock and task scheduler for controllers and scenarios.
//
// Controllers act at scenario times ("the control plane is ready 2m after creation"). The
// scheduler runs such actions on one thread, in order of due time (ties in scheduling order), so
// a scenario plays out the same way every run. Simulated time runs `timeScale` times faster than
// real time: with --time-scale 60 a two-minute delay takes two real seconds.
//
//   sched.schedule(std::chrono::minutes(2), [&] { markReady(); });
//   auto id = sched.every(std::chrono::seconds(10), [&] { reconcile(); });
//   sched.cancel(id);
//
// In Mode::Manual no thread runs: tests call advance() to move the clock and run what is due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace sim {

class Scheduler {
 public:
  using Duration = std::chrono::nanoseconds;
  using Task = std::function<void()>;
  enum class Mode { RealTime, Manual };

  // timeScale > 0: simulated seconds per real second.
  explicit Scheduler(double timeScale = 1.0, Mode mode = Mode::RealTime);
  ~Scheduler();  // stops the thread; pending tasks are dropped
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  double timeScale() const { return scale_; }
  // Simulated time elapsed since the scheduler started.
  Duration now() const;
  // Wall-clock time of the simulation ("now" as timestamps written into objects should read):
  // the start's wall time plus simulated elapsed time.
  std::chrono::system_clock::time_point wallNow() const;

  // Runs fn once after `delay` of simulated time. Returns an id for cancel().
  uint64_t schedule(Duration delay, Task fn);
  // Runs fn every `period` of simulated time, first after one period.
  uint64_t every(Duration period, Task fn);
  // Cancels a pending or repeating task; a no-op for unknown or finished ids.
  void cancel(uint64_t id);
  // Number of pending tasks.
  size_t pending() const;

  // Manual mode: moves the clock forward by `d`, running every task that falls due, in order.
  void advance(Duration d);
  // Stops the thread (idempotent).
  void stop();

 private:
  struct Entry {
    Task fn;
    Duration period{0};
  };
  void loop();
  void runDue(Duration upTo, std::unique_lock<std::mutex>& lock);
  Duration realElapsedAsSim() const;

  const double scale_;
  const Mode mode_;
  const std::chrono::steady_clock::time_point start_;
  const std::chrono::system_clock::time_point wallStart_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::pair<Duration, uint64_t>, uint64_t> queue_;  // (due, seq) -> id
  std::map<uint64_t, Entry> entries_;
  uint64_t nextId_ = 1;
  uint64_t seq_ = 0;
  Duration manualNow_{0};
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace sim
