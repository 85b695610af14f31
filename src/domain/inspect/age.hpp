// The compact age of an object or condition, as the AGE and SINCE columns print it.
//
//   formatAge(std::chrono::seconds(125))  // "2m5s"
//   formatAge(std::chrono::hours(50))     // "2d2h"
#pragma once

#include <chrono>
#include <string>

namespace brevik::inspect {

// The duration in whole units, truncated: below 2 minutes in seconds ("119s"), below 10 minutes
// in minutes and seconds ("2m5s", "3m"), below 3 hours in minutes ("10m"), below 8 hours in hours
// and minutes ("7h30m", "3h"), below 2 days in hours ("47h"), below 8 days in days and hours
// ("2d2h", "3d"), below 2 years in days ("8d"), below 8 years in years and days ("2y30d", "3y"),
// then in years ("9y"). A duration of -1s prints as "0s"; anything more negative (a clock
// behind the server's) as "<invalid>".
std::string formatAge(std::chrono::seconds d);

// The age of a point in time seen from `now`; `when` after `now` prints as above.
std::string formatAgeSince(std::chrono::system_clock::time_point when,
                           std::chrono::system_clock::time_point now);

}  // namespace brevik::inspect
