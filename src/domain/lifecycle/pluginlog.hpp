// The bridge from the decision functions' log callbacks to the plug-in logger, for callers that
// want their diagnostics in the usual places:
//
//   auto rows = lifecycle::buildClusterInfos(..., now, lifecycle::pluginLog());
//   wait::ProgressWaitOptions opts{.log = lifecycle::pluginLog()};
#pragma once

#include "lifecycle/status.hpp"

namespace brevik::lifecycle {

// A LogFn that writes verbosity 0 at information level and higher verbosities through
// log::V(verbosity).
LogFn pluginLog();

}  // namespace brevik::lifecycle
