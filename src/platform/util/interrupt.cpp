/*
 * Turns SIGINT and SIGTERM into bytes in a pipe that a thread reads at leisure. The handler finds
 * the write end through an atomic, while the mutex guards only the one-time set-up.
 */
#include "util/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace brevik::interrupt {
namespace {

std::atomic<int> gWriteFd{-1};
std::mutex gMu;
std::shared_ptr<Queue> gQueue;

extern "C" void onInterruptSignal(int sig) {
  // The handler can run between a failed call and the interrupted code's look at errno, so write
  // must not leave its own value there.
  const int saved = errno;
  const int fd = gWriteFd.load(std::memory_order_acquire);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    // The pipe is non-blocking: a full pipe only means enough signals are already waiting.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::shared_ptr<Queue>> Queue::subscribe() {
  std::lock_guard lock(gMu);
  if (gQueue) return gQueue;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail(std::string("could not watch for interrupts: ") + std::strerror(errno));
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // Published before the handlers are installed, so that the first signal already finds the pipe.
  gWriteFd.store(fds[1], std::memory_order_release);
  struct sigaction sa {};
  sa.sa_handler = onInterruptSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
  gQueue = std::make_shared<Queue>(fds[0]);
  return gQueue;
}

int Queue::wait() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(readFd_, &byte, 1);
    if (n == 1) return byte;
    // Signal handlers can interrupt this read as well.
    if (n < 0 && errno == EINTR) continue;
    return 0;  // cannot happen while the write end lives
  }
}

Queue::~Queue() { ::close(readFd_); }

}  // namespace brevik::interrupt
