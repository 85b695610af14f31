// Once subscribed, SIGINT and SIGTERM reach the waiting thread instead of ending the process,
// in the order they came, from any thread; an ignored SIGINT stays ignored. Each case runs in a
// child process, since a subscription lasts until the process ends.
#include "util/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

using brevik::interrupt::Queue;

// Runs `body` in a child; its return value is the child's exit status.
int inChild(int (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(Interrupt, SignalsAreQueuedInsteadOfEndingTheProcess) {
  EXPECT_EQ(inChild([] {
              auto queue = Queue::subscribe();
              if (!queue) return 10;
              auto again = Queue::subscribe();
              if (!again || again->get() != queue->get()) return 11;
              // Raised from another thread while this one waits.
              std::thread([] { ::kill(::getpid(), SIGTERM); }).join();
              if ((*queue)->wait() != SIGTERM) return 12;
              ::raise(SIGINT);
              ::raise(SIGTERM);
              if ((*queue)->wait() != SIGINT) return 13;
              if ((*queue)->wait() != SIGTERM) return 14;
              return 0;  // still alive after four signals
            }),
            0);
}

TEST(Interrupt, AnIgnoredInterruptStaysIgnored) {
  EXPECT_EQ(inChild([] {
              ::signal(SIGINT, SIG_IGN);
              auto queue = Queue::subscribe();
              if (!queue) return 10;
              ::raise(SIGINT);   // ignored: nothing queued
              ::raise(SIGTERM);  // queued
              return (*queue)->wait() == SIGTERM ? 0 : 12;
            }),
            0);
}

}  // namespace
