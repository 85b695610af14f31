/*
 * Checks the conversion of whole seconds to the system clock, with its range limits, and the
 * formatting of a time in the local zone.
 */
#include "util/timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using namespace std::chrono;
using brevik::toSystemTime;

TEST(ToSystemTime, KeepsWhatTheClockHoldsAndRefusesTheRest) {
  const sys_seconds may2024 = sys_days(year(2024) / 5 / 1) + hours(10);
  EXPECT_EQ(toSystemTime(may2024, milliseconds(500)), may2024 + milliseconds(500));
  EXPECT_EQ(toSystemTime(sys_seconds(seconds(0))), system_clock::time_point());
  // With nanosecond ticks in 64 bits the clock spans about 292 years either side of 1970. These
  // two days lie just inside the ends; the table below starts just outside them and goes on to
  // years where a plain multiplication would wrap.
  EXPECT_TRUE(toSystemTime(sys_days(year(2262) / 4 / 10)));
  EXPECT_TRUE(toSystemTime(sys_days(year(1677) / 9 / 22)));
  struct Case {
    const char* label;
    sys_seconds when;
  } cases[] = {
      {"2262-04-12", sys_days(year(2262) / 4 / 12)},
      {"9999-12-31", sys_days(year(9999) / 12 / 31)},
      {"1677-09-20", sys_days(year(1677) / 9 / 20)},
      {"year -30000", sys_days(year(-30000) / 1 / 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(toSystemTime(c.when)) << c.label;
}

TEST(FormatLocalTime, FormatsInTheLocalZone) {
  // The zone is the process's: fixed here so that the expected texts hold anywhere.
  const char* old = std::getenv("TZ");
  // Copied, because the setenv that follows may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC-2", 1);
  ::tzset();
  // In a POSIX zone string the sign is reversed: "UTC-2" lies two hours ahead of UTC, so 07:08:09
  // prints as 09:08:09.
  const auto when = sys_days(year(2026) / 12 / 5) + hours(7) + minutes(8) + seconds(9);
  EXPECT_EQ(brevik::formatLocalTime(when, "%Y/%m/%d %H:%M:%S "), "2026/12/05 09:08:09 ");
  EXPECT_EQ(brevik::formatLocalTime(when, "%m-%d-%Y %H:%M:%S"), "12-05-2026 09:08:09");
  EXPECT_EQ(brevik::formatLocalTime(when, ""), "");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
