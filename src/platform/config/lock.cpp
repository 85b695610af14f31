/*
 * Implements a file lock with a time limit and, on top of it, a named lock that also excludes
 * threads of this process. Since flock has no timeout, acquireFileLock lets a detached thread
 * block in it while the caller waits on a condition variable; the shared Attempt settles which
 * side ends up with the descriptor. ConfigLock keeps the resulting FileLock between acquire and
 * release, and its Acquire and Release end the process on failure.
 */
#include "config/lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "util/file.hpp"
#include "util/text.hpp"

namespace brevik::config {
namespace {

// mkdir -p with the given mode for every directory it creates.
Result<void> makeDirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // EEXIST is accepted so that existing parents, or ones another process creates meanwhile, are
    // no error.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return fail(fmt::format("mkdir {}: {}", cur.string(), errnoText(errno)), ErrorKind::Io);
    }
  }
  struct stat st {};
  // EEXIST is also what mkdir reports for a regular file, so the final path is checked to be a
  // directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(fmt::format("mkdir {}: not a directory", dir.string()), ErrorKind::Io);
  }
  return {};
}

// What the background task and the waiting caller share for one attempt.
struct Attempt {
  // Guards done, stopped and err. The descriptor is stored before the thread starts, so the thread
  // can use it in flock without this mutex.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;     // the task has a result
  bool stopped = false;  // the caller gave up; the task owns and closes the fd
  int err = 0;
  int fd = -1;
};

}  // namespace

// The source is left with -1, so exactly one object closes the descriptor.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this test, self-assignment would release the lock being kept.
  if (this != &other) {
    (void)Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  (void)Release();
}

Result<void> FileLock::Release() {
  if (fd_ < 0) return {};
  // The member is cleared first, so a second call does nothing even if this unlock fails.
  int fd = std::exchange(fd_, -1);
  int rc = ::flock(fd, LOCK_UN);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(errnoText(err), ErrorKind::Io);
  return {};
}

Result<FileLock> acquireFileLock(const std::string& lockPath, std::chrono::milliseconds wait) {
  std::filesystem::path dir = std::filesystem::path(lockPath).parent_path();
  struct stat st {};
  if (!dir.empty() && ::stat(dir.c_str(), &st) != 0) {
    BREVIK_CHECK(makeDirs(dir, 0700));
  }
  // O_CLOEXEC keeps the descriptor out of executed programs; an inherited copy could hold the lock
  // after this process has ended.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("open {}: {}", lockPath, errnoText(errno)), ErrorKind::Io);

  // Shared ownership is needed because the detached thread can outlive this call after a timeout.
  auto attempt = std::make_shared<Attempt>();
  attempt->fd = fd;
  std::thread([attempt] {
    int rc;
    do {
      rc = ::flock(attempt->fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    // errno is read before the mutex is locked, as later calls may change it.
    int err = rc == 0 ? 0 : errno;
    std::lock_guard lk(attempt->mu);
    if (attempt->stopped) {
      // Nobody waits for this lock any more: never keep it.
      ::close(attempt->fd);
      attempt->fd = -1;
      return;
    }
    attempt->done = true;
    attempt->err = err;
    attempt->cv.notify_all();
  }).detach();

  std::unique_lock lk(attempt->mu);
  // The predicate handles spurious wake-ups and a thread that finished before the wait began.
  if (!attempt->cv.wait_for(lk, wait, [&] { return attempt->done; })) {
    // The descriptor stays open here because the thread is still blocked in flock on it; closing
    // it could let its number be reused under that call.
    attempt->stopped = true;
    return fail("timeout waiting for lock", ErrorKind::Timeout);
  }
  if (attempt->err != 0) {
    ::close(attempt->fd);
    return fail(fmt::format("flock {}: {}", lockPath, errnoText(attempt->err)), ErrorKind::Io);
  }
  return FileLock(attempt->fd);
}

ConfigLock::ConfigLock(std::function<Result<std::string>()> lockPath,
                       std::function<std::chrono::milliseconds()> wait, Messages messages)
    : lockPathFn_(std::move(lockPath)), wait_(std::move(wait)), messages_(std::move(messages)) {}

Result<void> ConfigLock::tryAcquire() {
  // The outcome is kept, failure included, so a path error comes back on later attempts without a
  // new lookup.
  std::call_once(pathOnce_, [this] { path_ = lockPathFn_(); });
  if (!path_) return fail(messages_.pathFailure + ", reason: " + path_.error().message());
  auto lock = acquireFileLock(*path_, wait_());
  if (!lock) {
    return fail(Error::withCause(messages_.acquireFailure + ", reason: " + lock.error().message(),
                                 lock.error()));
  }
  // The previous holder unlocks the file before this mutex, so a thread may wait here briefly. A
  // std::mutex must be unlocked by the thread that locked it, so acquire and release belong on the
  // same thread.
  inProcess_.lock();
  std::lock_guard lk(stateMu_);
  held_ = std::move(*lock);
  return {};
}

Result<void> ConfigLock::tryRelease() {
  std::unique_lock lk(stateMu_);
  // Unlocking a mutex that isn't held is undefined, so a release without an acquisition must stop
  // here.
  if (!held_.held()) return {};
  auto r = held_.Release();
  lk.unlock();
  // Done even when the file unlock failed, so other threads aren't blocked for good.
  inProcess_.unlock();
  if (!r) return fail(messages_.releaseFailure + ", reason: " + r.error().message());
  return {};
}

void ConfigLock::Acquire() {
  if (auto r = tryAcquire(); !r) exitWithMessage(r.error().message());
}

void ConfigLock::Release() {
  if (auto r = tryRelease(); !r) exitWithMessage(r.error().message());
}

void exitWithMessage(std::string_view message) {
  // Pending standard output is written before the error message, which keeps the two in order on a
  // terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace brevik::config
