#include "kube/klog.hpp"

#include <mutex>

#include "log/log.hpp"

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

void logAt(int level, std::string_view message, SourceLocation loc) {
  LogSinkFunc s;
  {
    std::lock_guard lock(sinkMutex());
    s = sink();
  }
  if (s) {
    s(level, message);
    return;
  }
  // The client's diagnostics (request traces, retries) follow the verbosity the command set up.
  // Before that, or in commands that never set one, the plug-in logger would let every level
  // through to the console; the client then keeps quiet, as a client library does by default.
  if (level > 0 && !log::logger().HasThreshold()) return;
  log::V(level).Print(message, nullptr, log::kInfo, {}, loc);
}

LogSinkFunc setLogSinkForTest(LogSinkFunc s) {
  std::lock_guard lock(sinkMutex());
  return std::exchange(sink(), std::move(s));
}

}  // namespace brevik::kube
