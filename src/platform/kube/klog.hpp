// Where the Kubernetes access layer sends its diagnostics. Lines go to the plug-in logger at the
// given verbosity; tests may install a sink of their own to see them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/source_location.hpp"

namespace brevik::kube {

using LogSinkFunc = std::function<void(int level, std::string_view message)>;

// Logs one line at `level` (0 = normal, higher = more detail).
void logAt(int level, std::string_view message, SourceLocation loc = SourceLocation::current());
// Replaces the sink (empty restores the plug-in logger); returns the previous one.
LogSinkFunc setLogSinkForTest(LogSinkFunc sink);

}  // namespace brevik::kube
