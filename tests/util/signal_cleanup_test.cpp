// Tracked files are gone when SIGINT or SIGTERM ends the process, and only while tracked.
#include "util/signal_cleanup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
