// The host CLI's configuration file (config/context): contexts, current contexts, feature flags
// and environment settings, read by every command.
#include "config/context.hpp"
#include "config_queries.hpp"
#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = brevik::config::parseClientConfig(fuzz::text(data, size));
  if (cfg) fuzz::queryClientConfig(*cfg);
  return 0;
}
