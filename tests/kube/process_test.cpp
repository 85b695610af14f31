// A child started through runProcess does not outlive the plug-in: SIGINT or SIGTERM to the
// plug-in alone stops the child (and what the child started) before the plug-in ends.
#include "kube/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The pid the script wrote, once it is there (bounded wait).
pid_t waitForPid(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Whether the process exists and has not ended (a zombie waiting for its parent has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Whether the process is still running after up to two seconds.
bool stillRunning(pid_t pid) {
  for (int i = 0; i < 200 && running(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return running(pid);
}

TEST(Process, ChildAndItsChildrenEndWithThePlugin) {
  const fs::path dir = fs::temp_directory_path() / ("proc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "child.sh";
  // The child starts a grandchild in the background and waits, as a shell wrapper would.
  std::ofstream(script) << "#!/bin/sh\nsleep 60 &\necho $! > \"$1.grand\"\necho $$ > \"$1\"\n"
                           "wait\n";
  fs::permissions(script, fs::perms::owner_all);

  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const fs::path pidFile = dir / ("pid-" + std::to_string(sig));
    pid_t plugin = ::fork();
    if (plugin == 0) {
      (void)brevik::kube::runProcess({script.string(), pidFile.string()});
      ::_exit(0);
    }
    const pid_t child = waitForPid(pidFile);
    const pid_t grandchild = waitForPid(pidFile.string() + ".grand");
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    ::kill(plugin, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(plugin, &status, 0), plugin);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    const bool childLeft = stillRunning(child), grandchildLeft = stillRunning(grandchild);
    EXPECT_FALSE(childLeft);
    EXPECT_FALSE(grandchildLeft);
    if (childLeft) ::kill(child, SIGKILL);
    if (grandchildLeft) ::kill(grandchild, SIGKILL);
  }
  fs::remove_all(dir);
}

}  // namespace
