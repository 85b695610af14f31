// The cross-process lock of the host CLI's configuration files: an exclusive flock(2) on a lock
// file beside the configuration file. One acquisition is a single blocking attempt that runs in
// a background task and is bounded by a wait (10 minutes by default); a task that is abandoned
// after the wait closes the lock file as soon as it gets the lock, so an abandoned lock is never
// held.
//
//   auto held = BREVIK_TRY(config::acquireFileLock(lockPath, config::kLockWait));
//   ... read the file ...
//   BREVIK_CHECK(held.Release());
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "util/error.hpp"

namespace brevik::config {

inline constexpr std::chrono::milliseconds kLockWait = std::chrono::minutes(10);

// A held exclusive lock on a lock file. Move-only; the destructor releases what is still held.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  // Unlocks and closes the lock file; releasing nothing does nothing.
  [[nodiscard]] Result<void> Release();

 private:
  friend Result<FileLock> acquireFileLock(const std::string& lockPath,
                                          std::chrono::milliseconds wait);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the lock file's directory (0700) when missing, opens the lock file and waits at most
// `wait` for the exclusive lock. Fails with "timeout waiting for lock" when the wait runs out.
[[nodiscard]] Result<FileLock> acquireFileLock(const std::string& lockPath,
                                               std::chrono::milliseconds wait);

// A named lock of the process: the lock file, how long to wait, the messages that end the process
// when it cannot be taken, and the in-process exclusion taken after the file lock.
class ConfigLock {
 public:
  struct Messages {
    std::string pathFailure;     // "cannot get config path while acquiring lock on ..., reason: %v"
    std::string acquireFailure;  // "cannot acquire lock for ..., reason: %v"
    std::string releaseFailure;  // "cannot release lock for ..., reason: %v"
  };
  // `lockPath` computes the lock file's path; it runs once per process.
  ConfigLock(std::function<Result<std::string>()> lockPath,
             std::function<std::chrono::milliseconds()> wait, Messages messages);

  // Takes the file lock and then the in-process exclusion; on failure returns the error with the
  // message that ends the process.
  [[nodiscard]] Result<void> tryAcquire();
  [[nodiscard]] Result<void> tryRelease();
  // As above, but a failure ends the process with status 1 after the message.
  void Acquire();
  void Release();

 private:
  std::function<Result<std::string>()> lockPathFn_;
  std::function<std::chrono::milliseconds()> wait_;
  Messages messages_;
  std::once_flag pathOnce_;
  Result<std::string> path_ = std::string();
  std::mutex stateMu_;    // guards held_
  std::mutex inProcess_;  // held between Acquire and Release
  FileLock held_;
};

// The host CLI's configuration lock (".nimbra.lock").
ConfigLock& nimbraConfigLock();

// Ends the process with status 1 after writing the message and a line break to standard error.
[[noreturn]] void exitWithMessage(std::string_view message);

}  // namespace brevik::config
