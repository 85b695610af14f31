// Time stamps as log lines print them, and the check that a time read from outside input fits
// the system clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace brevik {

// RFC 3339 in local time, to the second, with the zone offset ("2026-12-15T10:20:30+01:00";
// "Z" when the offset is zero).
std::string localRFC3339(std::chrono::system_clock::time_point when);

// The time in the local zone through strftime's `format` ("%Y/%m/%d %H:%M:%S"); at most 255
// bytes of output.
std::string formatLocalTime(std::chrono::system_clock::time_point when, const char* format);

// The instant `seconds` after the epoch plus `fraction` (below one second) as a system clock time;
// nothing when the clock cannot hold it (64-bit nanoseconds: about the years 1677 to 2262), as a
// time stamp in an object or a plug-in's output may lie far outside that.
std::optional<std::chrono::system_clock::time_point> toSystemTime(
    std::chrono::sys_seconds seconds, std::chrono::nanoseconds fraction = {});

}  // namespace brevik
