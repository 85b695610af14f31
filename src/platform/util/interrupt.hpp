// SIGINT and SIGTERM as events a thread waits for, instead of the end of the process.
//
//   auto queue = interrupt::Queue::subscribe();      // the signals no longer end the process
//   std::thread([queue] {
//     int sig = queue->wait();                       // blocks until the first signal
//     ... undo what must not outlive the run, then _exit(1) ...
//   }).detach();
//
// The signal handler only writes the signal's number into a pipe (async-signal-safe); the
// waiting thread does the work with every facility available. Subscribing again returns the
// same queue: the subscription lasts until the process ends.
#pragma once

#include <memory>

#include "util/error.hpp"

namespace brevik::interrupt {

class Queue {
 public:
  // Installs the handlers (once per process) and returns the queue. A signal the process
  // ignores (SIGINT of a background job) stays ignored.
  [[nodiscard]] static Result<std::shared_ptr<Queue>> subscribe();

  // The first signal not yet taken (SIGINT or SIGTERM); blocks until there is one.
  int wait();

  explicit Queue(int readFd) : readFd_(readFd) {}
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

 private:
  int readFd_;
};

}  // namespace brevik::interrupt
