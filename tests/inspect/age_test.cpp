/*
 * Pins how a duration is rendered as a short age, with units that grow coarser as the age grows
 * and a second, smaller unit in some ranges only. The table covers plain durations, and the other
 * test checks that the gap between two time points follows the same rules, including fractions of
 * a second and times in the future.
 */
#include "inspect/age.hpp"

#include <gtest/gtest.h>

namespace brevik::inspect {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(FormatAge, Table) {
  struct Case {
    seconds d;
    const char* want;
  };
  // Many entries sit on either side of a switch: 119s stays in seconds but 120s is "2m", and 599s
  // keeps its seconds while 600s is "10m". A year counts as 365 days, so 760 days is 2 * 365 + 30,
  // or "2y30d".
  const Case cases[] = {
      {seconds(-2), "<invalid>"},
      {seconds(-1), "0s"},
      {seconds(0), "0s"},
      {seconds(119), "119s"},
      {seconds(120), "2m"},
      {seconds(125), "2m5s"},
      {seconds(599), "9m59s"},
      {seconds(600), "10m"},
      {minutes(179) + seconds(59), "179m"},
      {hours(3), "3h"},
      {hours(7) + minutes(30), "7h30m"},
      {hours(8) + minutes(59), "8h"},
      {hours(47) + minutes(59), "47h"},
      {hours(48), "2d"},
      {hours(50), "2d2h"},
      {hours(191), "7d23h"},
      {hours(200), "8d"},
      {days(729), "729d"},
      {days(730), "2y"},
      {days(760), "2y30d"},
      {days(3 * 365), "3y"},
      {days(8 * 365 - 1), "7y364d"},
      {days(8 * 365 + 10), "8y"},
      {days(20 * 365), "20y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatAge(c.d), c.want) << c.d.count() << "s";
  }
}

TEST(FormatAge, SinceAPointInTime) {
  const auto now = std::chrono::system_clock::time_point(seconds(1'000'000));
  EXPECT_EQ(formatAgeSince(now - seconds(125), now), "2m5s");
  // Fractions are truncated, and a clock a moment behind the server's reads as just now.
  EXPECT_EQ(formatAgeSince(now - std::chrono::milliseconds(1999), now), "1s");
  EXPECT_EQ(formatAgeSince(now + std::chrono::milliseconds(500), now), "0s");
  // Five seconds ahead is past the one second of tolerance that the table shows.
  EXPECT_EQ(formatAgeSince(now + seconds(5), now), "<invalid>");
}

}  // namespace
}  // namespace brevik::inspect
