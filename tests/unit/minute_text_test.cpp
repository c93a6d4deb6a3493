/*
 * Tests the conversion between times and "YYYY-MM-DD HH:MM" texts: stepping a text by a minute,
 * checking one, rounding a time down, and showing it in the process's time zone.
 */
#include "minute_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Rounding goes down, not towards zero, so -1 belongs to the minute starting at -60. Stepping
// works on the text alone and ignores clock changes.
TEST(MinuteText, CalendarStepsAndValidity) {
  EXPECT_EQ(nextMinuteText("2027-12-31 23:59"), "2028-01-01 00:00");
  EXPECT_EQ(nextMinuteText("2028-02-28 23:59"), "2028-02-29 00:00");
  EXPECT_EQ(nextMinuteText("2027-03-28 01:59"), "2027-03-28 02:00") << "the calendar, not the clock";
  EXPECT_EQ(minuteStart(1709629625), 1709629620);
  EXPECT_EQ(minuteStart(-1), -60);
  for (const char* good : {"2027-03-28 02:30", "2028-02-29 12:00"}) EXPECT_TRUE(isMinuteText(good)) << good;
  for (const char* bad : {"2027-02-29 12:00", "2027-13-01 00:00", "2027-01-01 24:00",
                          "2027-01-01 12:00:00", "2027-1-01 12:00", " 2027-01-01 12:0"}) {
    EXPECT_FALSE(isMinuteText(bad)) << bad;
  }
}

TEST(MinuteText, LocalTimeOfTheProcessZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. The last lines restore TZ, or
  // unset it if it was unset, so later tests see the zone they started with.
  std::string saved = old ? old : "";
  struct Case {
    const char* zone;
    std::time_t t;
    const char* want;
  } cases[] = {
      {"UTC", 1709629620, "2024-03-05 09:07"},             // 09:07:00 UTC
      {"UTC", 1709629679, "2024-03-05 09:07"},             // 09:07:59: still that minute
      {"Asia/Kathmandu", 1709629620, "2024-03-05 14:52"},  // UTC+05:45
      {"America/St_Johns", 1709629620, "2024-03-05 05:37"},  // UTC-03:30 in March
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(minuteText(c.t), c.want) << c.zone;
  }
  old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
