/*
 * Runs tasks in due order on a simulated clock, from its own thread or from advance. One mutex
 * guards two records per task: entries_ holds the function by id and queue_ holds the id by due
 * time. Cancelling erases only the entry, and runDue skips the leftover queue slot when it comes
 * up.
 */
#include "scheduler.hpp"

namespace sim {

Scheduler::Scheduler(double timeScale, Mode mode)
    : scale_(timeScale > 0 ? timeScale : 1.0),
      mode_(mode),
      start_(std::chrono::steady_clock::now()),
      wallStart_(std::chrono::system_clock::now()) {
  if (mode_ == Mode::RealTime) thread_ = std::thread([this] { loop(); });
}

Scheduler::~Scheduler() {
  stop();
}

void Scheduler::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A task may call stop on the scheduler thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Scheduler::Duration Scheduler::realElapsedAsSim() const {
  auto real = std::chrono::steady_clock::now() - start_;
  return Duration(static_cast<int64_t>(
      static_cast<double>(std::chrono::duration_cast<Duration>(real).count()) * scale_));
}

Scheduler::Duration Scheduler::now() const {
  if (mode_ == Mode::Manual) {
    std::lock_guard lock(mu_);
    return manualNow_;
  }
  return realElapsedAsSim();
}

std::chrono::system_clock::time_point Scheduler::wallNow() const {
  return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now());
}

uint64_t Scheduler::schedule(Duration delay, Task fn) {
  std::lock_guard lock(mu_);
  uint64_t id = nextId_++;
  entries_[id] = Entry{std::move(fn), Duration(0)};
  Duration base = mode_ == Mode::Manual ? manualNow_ : realElapsedAsSim();
  queue_.emplace(std::make_pair(base + std::max(delay, Duration(0)), seq_++), id);
  cv_.notify_all();
  return id;
}

uint64_t Scheduler::every(Duration period, Task fn) {
  // Zero marks a one-shot task in Entry, so the shortest repeat is 1 ns.
  if (period <= Duration(0)) period = Duration(1);
  std::lock_guard lock(mu_);
  uint64_t id = nextId_++;
  entries_[id] = Entry{std::move(fn), period};
  Duration base = mode_ == Mode::Manual ? manualNow_ : realElapsedAsSim();
  queue_.emplace(std::make_pair(base + period, seq_++), id);
  cv_.notify_all();
  return id;
}

void Scheduler::cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

size_t Scheduler::pending() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Runs every queued task due at or before `upTo`, in (due, seq) order. Called with the lock held;
// the lock is released while a task runs so that it may schedule or cancel.
void Scheduler::runDue(Duration upTo, std::unique_lock<std::mutex>& lock) {
  while (!stopping_ && !queue_.empty() && queue_.begin()->first.first <= upTo) {
    auto [key, id] = *queue_.begin();
    queue_.erase(queue_.begin());
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;  // cancelled
    // Copied because the task may cancel itself, destroying the entry while it runs.
    Task fn = it->second.fn;
    Duration period = it->second.period;
    if (period > Duration(0)) {
      // Counted from the due time, not the current time, so delays do not add up: a 10 s task run
      // at 10.3 s is next due at 20 s.
      queue_.emplace(std::make_pair(key.first + period, seq_++), id);
    } else {
      entries_.erase(it);
    }
    if (mode_ == Mode::Manual) manualNow_ = std::max(manualNow_, key.first);
    lock.unlock();
    fn();
    lock.lock();
  }
}

void Scheduler::advance(Duration d) {
  std::unique_lock lock(mu_);
  Duration target = manualNow_ + d;
  // Includes tasks added along the way if they fall due by target. Advancing 10 s from zero runs a
  // 3 s repeat at 3, 6 and 9.
  runDue(target, lock);
  manualNow_ = target;
}

void Scheduler::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    Duration now = realElapsedAsSim();
    runDue(now, lock);
    if (stopping_) break;
    if (queue_.empty()) {
      cv_.wait(lock);
    } else {
      Duration due = queue_.begin()->first.first;
      // Converts simulated to real time: 120 s at scale 60 waits 2 s. Waking early is harmless, as
      // the loop checks the clock again.
      auto realWait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double, std::nano>(static_cast<double>((due - now).count()) /
                                                   scale_));
      cv_.wait_for(lock, realWait + std::chrono::microseconds(50));
    }
  }
}

}  // namespace sim
