/*
 * Checks that file locks are honoured between processes, that waiting for one is bounded by a
 * timeout, and that lock failures carry the expected error text. Where a second process is needed,
 * a forked child takes an flock on the same path and sleeps while the parent times the call under
 * test or inspects its error. The two tests that read contexts point NIMBRA_CONFIG at a file in
 * the fixture's directory and contend for the lock file beside it.
 */
#include "config/lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "config/context.hpp"
#include "config_test_env.hpp"

namespace brevik::config {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process that holds an exclusive flock on `path` for `hold`, then exits (releasing it).
// The constructor returns once the child holds the lock.
class LockHolder {
 public:
  // The pipe is the handshake: the child writes one byte after flock succeeds, so the parent's
  // read blocks until the lock is held. Without it the parent could reach the lock first and the
  // timing checks would mean nothing.
  LockHolder(const std::string& path, std::chrono::milliseconds hold) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      // _exit skips the exit handlers and stdio buffers inherited from the test process, which
      // must not run or be flushed twice.
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
      char c = 'x';
      (void)!::write(ready[1], &c, 1);
      ::usleep(static_cast<useconds_t>(hold.count() * 1000));
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    // If the child exits without writing, read returns 0 and the expectation fails. That end of
    // file arrives only because the parent has already closed its own copy of the write end.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  ~LockHolder() { wait(); }
  // Reaps the child once: pid_ becomes -1 afterwards, so the destructor does nothing after an
  // explicit call. A failed fork also leaves -1 and is skipped.
  void wait() {
    if (pid_ <= 0) return;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = brevik::testing::testHome() + "/cfg";
    std::filesystem::create_directories(dir_);
  }
  std::string dir_;
};

TEST_F(LockTest, ContextReadWaitsForAnotherProcess) {
  std::string config = dir_ + "/config.yaml";
  brevik::testing::writeFile(config, "contexts:\n- name: a\n  contextType: kubernetes\n");
  ::setenv("NIMBRA_CONFIG", config.c_str(), 1);

  LockHolder holder(dir_ + "/.nimbra.lock", 300ms);
  // The clock starts when the child already holds the lock, so part of the 300ms may be gone; the
  // 250ms bound below leaves room for that.
  auto start = Clock::now();
  auto ctx = GetContext("a");
  auto waited = Clock::now() - start;
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_GE(waited, 250ms);
  // The active-contexts read does not take the lock.
  ::unsetenv("NIMBRA_CONFIG");
}

TEST_F(LockTest, ActiveContextsReadDoesNotWait) {
  std::string config = dir_ + "/config.yaml";
  brevik::testing::writeFile(
      config,
      "contexts:\n- name: a\n  contextType: kubernetes\ncurrentContext:\n  kubernetes: a\n");
  ::setenv("NIMBRA_CONFIG", config.c_str(), 1);
  LockHolder holder(dir_ + "/.nimbra.lock", 400ms);
  auto start = Clock::now();
  auto ctx = GetActiveContext();
  // A read that waited for the lock would take close to the 400ms hold, so finishing under 300ms
  // shows that it did not.
  EXPECT_LT(Clock::now() - start, 300ms);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->name, "a");
  ::unsetenv("NIMBRA_CONFIG");
}

TEST_F(LockTest, TimeoutAbandonsTheAttemptWithoutKeepingTheLock) {
  std::string path = dir_ + "/timeout.lock";
  {
    // The hold outlasts the 40ms timeout, and the 250ms bound shows that the call came back before
    // the child let go. The holder's destructor then waits for the child at the end of the block.
    LockHolder holder(path, 300ms);
    auto start = Clock::now();
    auto lock = acquireFileLock(path, 40ms);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), "timeout waiting for lock");
    EXPECT_TRUE(lock.error().is(ErrorKind::Timeout));
    EXPECT_LT(Clock::now() - start, 250ms);
  }
  // The holder is gone; the abandoned task got the lock and must have let it go again.
  auto lock = acquireFileLock(path, 2s);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->held());
  ASSERT_TRUE(lock->Release());
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(lock->Release());  // releasing nothing does nothing
}

TEST_F(LockTest, CreatesMissingDirectoryPrivately) {
  std::string dir = dir_ + "/new/deeper";
  // Clears leftovers, so that the directories checked below are the ones acquireFileLock makes.
  std::filesystem::remove_all(dir_ + "/new");
  auto lock = acquireFileLock(dir + "/.nimbra.lock", 1s);
  ASSERT_TRUE(lock) << lock.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The texts for a path failure, an acquire failure and a release failure, in that order. The cause
// is appended to them after ", reason: ".
ConfigLock::Messages messages() {
  return {"cannot get config path while acquiring lock on nimbra config file",
          "cannot acquire lock for nimbra config file",
          "cannot release lock for nimbra config file"};
}

TEST_F(LockTest, NamedLockFailures) {
  std::string path = dir_ + "/named.lock";
  ConfigLock lock([&]() -> Result<std::string> { return path; }, [] { return 30ms; }, messages());
  ASSERT_TRUE(lock.tryAcquire());
  ASSERT_TRUE(lock.tryRelease());
  ASSERT_TRUE(lock.tryRelease());  // nothing held

  {
    LockHolder holder(path, 250ms);
    auto r = lock.tryAcquire();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "cannot acquire lock for nimbra config file, reason: timeout waiting for lock");
  }

  ConfigLock noPath([]() -> Result<std::string> { return fail("$HOME is not defined"); },
                    [] { return 30ms; }, messages());
  auto r = noPath.tryAcquire();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cannot get config path while acquiring lock on nimbra config file, reason: $HOME is "
            "not defined");
}

TEST_F(LockTest, FailedAcquisitionEndsTheProcess) {
  std::string path = dir_ + "/fatal.lock";
  ConfigLock lock([&]() -> Result<std::string> { return path; }, [] { return 30ms; }, messages());
  auto held = acquireFileLock(path, 1s);  // another open file description holds it
  ASSERT_TRUE(held);
  // The death test runs Acquire in a child process, so its exit with code 1 does not end the test
  // run; the pattern is matched against that child's stderr.
  EXPECT_EXIT(lock.Acquire(), ::testing::ExitedWithCode(1),
              "cannot acquire lock for nimbra config file, reason: timeout waiting for lock");
}

}  // namespace
}  // namespace brevik::config
