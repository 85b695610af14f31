/*
 * Starts a helper process over two pipes, sends it one JSON request line and reads back one answer
 * line. spawn() comes first; upload bytes then go through write() and closeInput(), and answer()
 * takes the result line before read() fetches download bytes or pollLines() collects later lines.
 * The three reading methods share buffered_, since one read from the pipe may bring more than the
 * line wanted. The process is waited for in reap() alone, which remembers the status, so the
 * destructor may follow an earlier reap.
 */
#include "node_exec.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace mgmtsim {

namespace {

using Ms = std::chrono::milliseconds;

Fault helperFailure(std::string what) {
  return makeFault("SystemError", "A general system error occurred: guest operation: " + what);
}

// Waits until `fd` is ready for `events`; false on a timeout.
bool waitFd(int fd, short events, Ms timeout) {
  // The deadline is fixed once, so neither an interrupted poll nor the one-second slices below
  // lengthen the wait: 2500 ms becomes polls of about 1000, 1000 and 500.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    // A hangup or error on the descriptor counts as ready too; the caller's next read or write
    // tells which it was.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the read or write report it
  }
}

}  // namespace

Reply<std::unique_ptr<NodeHelper>> NodeHelper::spawn(const std::string& exe,
                                                     const NodeRequest& request) {
  // The simulator keeps in[1] and out[0] and closes the other two after the start; otherwise it
  // would hold the helper's output open itself and never see its end.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return brevik::unexpected(helperFailure(std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return brevik::unexpected(helperFailure(std::strerror(err)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order added: the pipe ends are copied to 0 and 1 before everything
  // from 3 up is closed. Standard error stays shared with the simulator.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // No descriptor of the server (client connections, the request log) reaches a node.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked or ignored signal stays so across exec, and main() blocks the stop signals before
  // serving, so the helper gets an empty mask and default actions.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--node-helper"), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, which is why rc and not errno is reported.
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return brevik::unexpected(
        helperFailure(fmt::format("starting the helper: {}", std::strerror(rc))));
  }
  // From here the object owns the process and both descriptors, so each way out cleans up.
  std::unique_ptr<NodeHelper> helper(new NodeHelper(pid, in[1], out[0]));
  Json line = {{"op", request.op},
               {"nodePid", request.nodePid},
               {"parent", ::getpid()},
               {"user", request.user},
               {"args", request.args}};
  if (request.password) line["password"] = *request.password;
  // Invalid UTF-8 is replaced instead of throwing, and newlines inside strings are escaped, so the
  // only raw newline is the one ending the request.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  if (!helper->write(text.data(), text.size(), Ms(10000))) {
    // It may have refused the request already; its answer says why.
    return helper;
  }
  return helper;
}

NodeHelper::~NodeHelper() {
  closeInput();
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  reap(Ms(0));
}

// The timeout starts anew for each wait, so a long transfer may take longer in all. After false,
// part of the data may already have been sent.
bool NodeHelper::write(const char* data, size_t size, Ms timeout) {
  while (size > 0) {
    if (in_ < 0 || !waitFd(in_, POLLOUT, timeout)) return false;
    ssize_t n = ::write(in_, data, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;  // EPIPE: the helper has stopped reading
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Ends the helper's input. An upload needs this before answer(), because the helper reads on for
// surplus bytes until end of file. Repeated calls do nothing.
void NodeHelper::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

Reply<Json> NodeHelper::answer(Ms timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_object()) return brevik::unexpected(helperFailure("unreadable answer"));
      if (j.contains("fault") && j["fault"].is_object()) {
        const Json& f = j["fault"];
        return brevik::unexpected(
            makeFault(f.value("type", "SystemError"), f.value("message", "")));
      }
      return j;
    }
    if (buffered_.size() > (1 << 20)) return brevik::unexpected(helperFailure("answer too long"));
    auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
    // The killed helper is not waited for here; a later reap() or the destructor does that.
    if (left.count() <= 0 || !waitFd(out_, POLLIN, left)) {
      kill(SIGKILL);
      return brevik::unexpected(helperFailure("the helper did not answer in time"));
    }
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int status = reap(Ms(5000));
      return brevik::unexpected(helperFailure(
          fmt::format("the helper ended without an answer ({})",
                      WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                          : fmt::format("exit status {}", WEXITSTATUS(status)))));
    }
    // May hold more than the line: 20 characters of {"ok":true,"size":3}, a newline and "abc"
    // arrive as 24 bytes, and the last 3 wait for read().
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

ssize_t NodeHelper::read(char* buffer, size_t size, Ms timeout) {
  // Leftovers from answer() go out first and alone, so a result shorter than `size` does not mean
  // the end.
  if (!buffered_.empty()) {
    size_t n = std::min(size, buffered_.size());
    std::memcpy(buffer, buffered_.data(), n);
    buffered_.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  for (;;) {
    if (out_ < 0 || !waitFd(out_, POLLIN, timeout)) return -1;
    ssize_t n = ::read(out_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::vector<std::string> NodeHelper::pollLines(bool& ended) {
  ended = false;
  for (;;) {
    char buf[4096];
    pollfd p{out_, POLLIN, 0};
    if (out_ < 0 || ::poll(&p, 1, 0) <= 0) break;
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
  // Lines and `ended` can come from the same call. An unfinished line stays buffered for the next
  // one.
  std::vector<std::string> lines;
  for (size_t nl; (nl = buffered_.find('\n')) != std::string::npos;) {
    lines.push_back(buffered_.substr(0, nl));
    buffered_.erase(0, nl + 1);
  }
  return lines;
}

int NodeHelper::reap(Ms timeout) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t w = ::waitpid(pid_, &status_, WNOHANG);
    // An error other than EINTR also ends the wait, leaving status_ as it was.
    if (w == pid_ || (w < 0 && errno != EINTR)) break;
    // With a zero timeout the helper gets one check and, if still running, is killed at once.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(Ms(2));
  }
  reaped_ = true;
  return status_;
}

void NodeHelper::kill(int signal) {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (!reaped_) ::kill(pid_, signal);
}

}  // namespace mgmtsim
