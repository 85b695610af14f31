/*
 * Turns a duration into short age text by testing size limits in rising order, so later tests rely
 * on the smaller ranges having returned already.
 */
#include "inspect/age.hpp"

#include <fmt/format.h>

namespace brevik::inspect {

std::string formatAge(std::chrono::seconds d) {
  const long long seconds = d.count();
  if (seconds < -1) return "<invalid>";
  if (seconds < 0) return "0s";
  if (seconds < 120) return fmt::format("{}s", seconds);
  const long long minutes = seconds / 60;
  if (minutes < 10) {
    const long long s = seconds % 60;
    if (s == 0) return fmt::format("{}m", minutes);
    return fmt::format("{}m{}s", minutes, s);
  }
  if (minutes < 3 * 60) return fmt::format("{}m", minutes);
  const long long hours = minutes / 60;
  if (hours < 8) {
    const long long m = minutes % 60;
    if (m == 0) return fmt::format("{}h", hours);
    return fmt::format("{}h{}m", hours, m);
  }
  if (hours < 48) return fmt::format("{}h", hours);
  const long long days = hours / 24;
  // 192 hours are 8 days: 191 hours print as "7d23h", while 192 fall through to "8d".
  if (hours < 192) {
    const long long h = hours % 24;
    if (h == 0) return fmt::format("{}d", days);
    return fmt::format("{}d{}h", days, h);
  }
  if (hours < 24 * 365 * 2) return fmt::format("{}d", days);
  // A year counts as 365 days, so 760 days give 2 years with 30 left over, "2y30d".
  const long long years = hours / (24 * 365);
  if (hours < 24 * 365 * 8 && days % 365 != 0) return fmt::format("{}y{}d", years, days % 365);
  return fmt::format("{}y", years);
}

std::string formatAgeSince(std::chrono::system_clock::time_point when,
                           std::chrono::system_clock::time_point now) {
  // duration_cast cuts toward zero: a time 1.9 seconds ahead of now becomes -1 s and prints "0s".
  return formatAge(std::chrono::duration_cast<std::chrono::seconds>(now - when));
}

}  // namespace brevik::inspect
