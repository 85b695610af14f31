/*
 * Starts a child program with posix_spawnp, collects what it writes through a pipe and waits for
 * it to end. runProcess prepares the pipe, the file actions, the environment and the spawn
 * attributes first, then starts the child with SIGINT and SIGTERM held back until it is tracked.
 * After that it reads to the end of the output and reaps the child, in that order. Small owner
 * classes release the descriptors and spawn structures on the early returns too.
 */
#include "kube/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "util/signal_cleanup.hpp"
#include "util/text.hpp"

extern char** environ;

namespace brevik::kube {
namespace {

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Leaves -1 behind, so the moved-from object closes nothing.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Pairs init with destroy; copying is ruled out because two owners would destroy the same actions.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

Result<ProcessResult> runProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& options) {
  if (argv.empty()) return fail("no program to run", ErrorKind::Invalid);
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copies that dup2 makes
  // below. A stray write end there would delay the end of output.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    return fail(fmt::format("pipe: {}", std::strerror(errno)), ErrorKind::Io);
  }
  Fd readEnd(pipefd[0]);
  Fd writeEnd(pipefd[1]);

  FileActions fa;
  posix_spawn_file_actions_adddup2(fa.get(), writeEnd.get(), STDOUT_FILENO);
  if (options.stderrMode == StderrMode::Merge) {
    posix_spawn_file_actions_adddup2(fa.get(), writeEnd.get(), STDERR_FILENO);
  }
  if (options.stdinMode == StdinMode::Null) {
    posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }

  // Environment: ours, with the requested variables replaced or added.
  std::map<std::string, std::string> overrides(options.env.begin(), options.env.end());
  std::vector<std::string> envStrings;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos && overrides.contains(std::string(kv.substr(0, eq)))) continue;
    envStrings.emplace_back(kv);
  }
  for (const auto& [k, v] : overrides) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once envStrings is complete; a later push_back could move the strings and
  // leave them dangling.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // The child must not outlive us: an interrupt is handed on to it and it is waited for
  // (signal_cleanup). A child that reads nothing from the terminal gets its own process group,
  // so that whatever it starts in turn is stopped with it. SIGINT and SIGTERM wait until the
  // child is tracked; the child itself starts with no signal blocked.
  SpawnAttributes attr;
  sigset_t none, interrupts, before;
  sigemptyset(&none);
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  const bool ownGroup = options.stdinMode == StdinMode::Null;
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's pid.
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);
  posix_spawnattr_setsigmask(attr.get(), &none);

  pthread_sigmask(SIG_BLOCK, &interrupts, &before);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], fa.get(), attr.get(), cargv.data(), envp.data());
  std::optional<signal_cleanup::TrackedChild> tracked;
  if (rc == 0) tracked.emplace(pid, ownGroup);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (rc != 0) {
    if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
      return fail(fmt::format("exec: {}: executable file not found in $PATH", text::quote(argv[0])),
                  ErrorKind::NotFound);
    }
    return fail(fmt::format("fork/exec {}: {}", argv[0], std::strerror(rc)),
                rc == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
  }
  // Our own write end must be closed before reading, or read would wait for ever for an end of
  // output.
  writeEnd.reset();

  ProcessResult result;
  char buf[65536];
  // Output is read before waiting, since a child that fills the pipe would block and never exit.
  // The end comes when the last holder of the write end closes it, which may be a process the
  // child started.
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(fmt::format("wait {}: {}", argv[0], std::strerror(errno)), ErrorKind::Io);
    }
  }
  tracked.reset();
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed by SIGKILL (9) gives 137; one that exits with 3 gives 3.
    result.exitCode = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace brevik::kube
