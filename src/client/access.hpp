// The access client moved to clusterclient/client.hpp; this header keeps the old include path
// and the log hook's old name working for the command layer until it includes the new header.
#pragma once

#include "clusterclient/client.hpp"

namespace brevik::client {
using clusterclient::logAt;
}  // namespace brevik::client
