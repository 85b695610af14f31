// Time stamps as log lines print them.
#pragma once

#include <chrono>
#include <string>

namespace brevik {

// RFC 3339 in local time, to the second, with the zone offset ("2026-12-15T10:20:30+01:00";
// "Z" when the offset is zero).
std::string localRFC3339(std::chrono::system_clock::time_point when);

}  // namespace brevik
