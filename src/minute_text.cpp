/*
 * Formats, checks and steps minute texts. Only minuteText uses the local zone; the checks and
 * steps read a text's fields as if they were UTC, turn them into seconds and write them back, so
 * no clock change can disturb them.
 */
#include "minute_text.h"

#include <cstdio>
#include <optional>

namespace {

// The text's fields as a calendar value; nullopt unless it is exactly 'YYYY-MM-DD HH:MM'.
std::optional<std::tm> fields(std::string_view text) {
  // The length is tested first, which keeps every fixed index here and below inside the text.
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':') {
    return std::nullopt;
  }
  // Checks digits but not ranges: month 13 gets through here and is caught by isMinuteText.
  auto digits = [&text](std::size_t at, std::size_t count) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2);
  if (!year || !month || !day || !hour || !minute) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  return tm;
}

// Calendar arithmetic in UTC, where every minute exists once.
std::time_t calendarSeconds(std::string_view text) {
  // A text that does not parse becomes a zeroed tm, not an error, so nextMinuteText needs a text
  // that isMinuteText accepts.
  std::tm tm = fields(text).value_or(std::tm{});
  return ::timegm(&tm);
}

std::string textOfCalendar(std::time_t seconds) {
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return text;
}

}  // namespace

std::string minuteText(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

bool isMinuteText(std::string_view text) {
  auto tm = fields(text);
  // timegm carries excess fields over: "2023-02-30 10:00" comes back as "2023-03-02 10:00", which
  // differs from the input and is refused.
  return tm && textOfCalendar(calendarSeconds(text)) == text;  // no 02-30, no 25:00
}

std::string nextMinuteText(std::string_view text) { return textOfCalendar(calendarSeconds(text) + 60); }

// The second remainder serves times before 1970: for -30, t % 60 is -30, the sum gives 30, and the
// result is -60, not the later 0.
std::time_t minuteStart(std::time_t t) { return t - ((t % 60) + 60) % 60; }
