// libcurl is loaded on first use, not at start: most commands (help, version, info, completion)
// never talk to a server, and loading the TLS stack with its two dozen libraries would cost them
// more than the rest of their run. The curl functions the transport calls are defined in
// curl_loader.cpp and forward to the library once it is loaded.
#pragma once

#include "util/error.hpp"

namespace brevik::kube {

// Loads libcurl and runs its global initialisation, once per process; later calls return the
// first outcome.
[[nodiscard]] Result<void> loadCurl();

}  // namespace brevik::kube
