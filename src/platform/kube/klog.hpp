// Where the Kubernetes access layer sends its diagnostics. Lines go to the plug-in logger at the
// given verbosity; tests may install a sink of their own to see them.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace brevik::kube {

using LogSinkFunc = std::function<void(int level, std::string_view message)>;

// Logs one line at `level` (0 = normal, higher = more detail).
void logAt(int level, std::string_view message,
           std::source_location loc = std::source_location::current());
// Replaces the sink (empty restores the plug-in logger); returns the previous one.
LogSinkFunc setLogSinkForTest(LogSinkFunc sink);

}  // namespace brevik::kube
