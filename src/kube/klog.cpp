#include "kube/klog.hpp"

#include <iostream>
#include <mutex>

namespace brevik::kube {
namespace {
std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}
LogSinkFunc& sink() {
  static LogSinkFunc s;
  return s;
}
}  // namespace

void logAt(int level, std::string_view message) {
  LogSinkFunc s;
  {
    std::lock_guard lock(sinkMutex());
    s = sink();
  }
  if (s) {
    s(level, message);
    return;
  }
  // Until the plug-in logger is wired in, only normal-level lines reach the console.
  if (level == 0) std::cerr << message << '\n';
}

LogSinkFunc setLogSinkForTest(LogSinkFunc s) {
  std::lock_guard lock(sinkMutex());
  return std::exchange(sink(), std::move(s));
}

}  // namespace brevik::kube
