/*
 * Turns system clock times into text in the local zone, and seconds since the epoch into a system
 * clock time after a range check.
 */
#include "util/timestamp.hpp"

#include <fmt/format.h>

#include <ctime>

namespace brevik {

std::string localRFC3339(std::chrono::system_clock::time_point when) {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // The sign is split off before dividing, so that hours and minutes both come out positive:
  // -12600 gives 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

std::string formatLocalTime(std::chrono::system_clock::time_point when, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[256];
  // When the output does not fit, strftime returns 0 and leaves the buffer undefined; building the
  // string from n then gives an empty one.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::optional<std::chrono::system_clock::time_point> toSystemTime(
    std::chrono::sys_seconds seconds, std::chrono::nanoseconds fraction) {
  using namespace std::chrono;
  using Clock = system_clock::duration;
  // One second of room at each end for the fraction.
  constexpr int64_t kMax = duration_cast<std::chrono::seconds>(Clock::max()).count() - 1;
  constexpr int64_t kMin = duration_cast<std::chrono::seconds>(Clock::min()).count() + 1;
  const int64_t s = seconds.time_since_epoch().count();
  // Compared in whole seconds because converting to clock ticks first could overflow.
  if (s > kMax || s < kMin) return std::nullopt;
  return system_clock::time_point(duration_cast<Clock>(seconds.time_since_epoch()) +
                                  duration_cast<Clock>(fraction));
}

}  // namespace brevik
