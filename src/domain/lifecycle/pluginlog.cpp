/*
 * Sends each message to the logger at once; the returned callback holds no state.
 */
#include "lifecycle/pluginlog.hpp"

#include "log/log.hpp"

namespace brevik::lifecycle {

LogFn pluginLog() {
  return [](int verbosity, const std::string& message) {
    if (verbosity <= 0) {
      log::Info(message);
    } else {
      log::V(verbosity).Info(message);
    }
  };
}

}  // namespace brevik::lifecycle
