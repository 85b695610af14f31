/*
 * Runs tables of texts and values through parseDuration and formatDuration, which follow the
 * duration notation of Go. Parsing is held to exact values and exact error texts, printing to one
 * normal form. The two directions are not mirror images, since "1.5h" reads as 90 minutes while 90
 * minutes would print with hours, minutes and seconds.
 */
#include "util/duration.hpp"

#include <gtest/gtest.h>

namespace brevik {
namespace {

using namespace std::chrono;

TEST(Duration, ParsesTheFlagSyntax) {
  // A sign may lead, fractions may lack digits on one side of the point, and units may be chained.
  // A bare "0" needs no unit. The bytes C2 B5 are the UTF-8 micro sign, read the same as "us".
  struct Case { const char* in; Duration want; };
  const Case cases[] = {
      {"0", Duration(0)},
      {"30m", minutes(30)},
      {"1.5h", minutes(90)},
      {"2h30m10s", hours(2) + minutes(30) + seconds(10)},
      {"-1.5s", -milliseconds(1500)},
      {"+5s", seconds(5)},
      {"100ms", milliseconds(100)},
      {"3us", microseconds(3)},
      {"3\xC2\xB5s", microseconds(3)},
      {"7ns", nanoseconds(7)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(Duration, RejectsLikeGo) {
  struct Case { const char* in; const char* msg; };
  // "9999999999h" is about 3.6e22 ns, far beyond the 9.2e18 or so that a signed 64-bit count
  // holds, so overflow is reported as an invalid duration.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
      // Two parts of 2^63 ns each: the sum does not fit, and must not wrap to zero.
      {"-9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"-9223372036854775808ns9223372036854775808ns\""},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

TEST(Duration, PrintsNaturalForm) {
  struct Case { Duration in; const char* want; };
  // From one second up, the smaller units are written even when zero, as in "1h0m0s". Below one
  // second a single unit with a fraction is used: 1500 ns becomes 1.5 of the micro unit.
  const Case cases[] = {
      {Duration(0), "0s"},
      {minutes(30), "30m0s"},
      {hours(1), "1h0m0s"},
      {seconds(15), "15s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(3), "3ns"},
      {-seconds(90), "-1m30s"},
      {hours(2) + seconds(1), "2h0m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want);
}

}  // namespace
}  // namespace brevik
