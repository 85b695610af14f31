// Durations as operators write and read them: "30m", "1.5h", "2h30m10s" in, "30m0s", "1.5s",
// "250ms", "0s" out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace brevik {

using Duration = std::chrono::nanoseconds;

// Parses one or more decimal numbers, each with an optional fraction and a unit ("ns", "us",
// "µs", "ms", "s", "m", "h"), with an optional leading sign; "0" alone needs no unit.
// Failures read: time: invalid duration "x" / time: missing unit in duration "x" /
// time: unknown unit "u" in duration "x".
[[nodiscard]] Result<Duration> parseDuration(std::string_view s);

// The natural text form: hours, minutes and seconds with inner zero units (1h0m0s, 30m0s, 1.5s);
// below one second in ms, µs or ns; zero as 0s.
std::string formatDuration(Duration d);

}  // namespace brevik
