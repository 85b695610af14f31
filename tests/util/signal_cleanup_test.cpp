// Tracked files are gone when SIGINT or SIGTERM ends the process, and only while tracked.
#include "util/signal_cleanup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using brevik::signal_cleanup::Tracked;

TEST(SignalCleanup, TrackedFilesGoWithTheSignalThatEndsTheProcess) {
  const fs::path dir = fs::temp_directory_path() / ("sigclean-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const fs::path tracked = dir / "tracked", released = dir / "released", moved = dir / "moved";
    for (const auto& p : {tracked, released, moved}) std::ofstream(p) << "secret";
    pid_t pid = ::fork();
    if (pid == 0) {
      Tracked a(tracked.string());
      Tracked b(released.string());
      b.release();
      Tracked c(moved.string());
      Tracked d(std::move(c));  // the moved-to owner keeps tracking
      ::raise(sig);
      ::_exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    EXPECT_FALSE(fs::exists(tracked));
    EXPECT_TRUE(fs::exists(released));
    EXPECT_FALSE(fs::exists(moved));
  }
  fs::remove_all(dir);
}

// A status line left on standard error is erased by the signal that ends the process; once taken
// off the screen, nothing is written.
TEST(SignalCleanup, AShownStatusLineIsErasedBeforeTheSignalEndsTheProcess) {
  for (bool shown : {true, false}) {
    SCOPED_TRACE(shown);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDERR_FILENO);
      brevik::signal_cleanup::setStatusLineShown(true);
      if (!shown) brevik::signal_cleanup::setStatusLineShown(false);
      ::raise(SIGINT);
      ::_exit(0);  // not reached
    }
    ::close(fds[1]);
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_EQ(got, shown ? "\r\x1b[2K" : "");
  }
}

}  // namespace
