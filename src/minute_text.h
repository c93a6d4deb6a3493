#pragma once
// Local minute texts, 'YYYY-MM-DD HH:MM', the unit of the reminder loop's work: compared as
// texts they are in calendar order, and stepped as calendar values, so that the texts a clock
// change skips are stepped through too. Pure, any thread.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Whether `text` is a minute text of a real calendar minute.
bool isMinuteText(std::string_view text);

// The calendar minute after, and before, a minute text.
std::string nextMinuteText(std::string_view text);
std::string previousMinuteText(std::string_view text);

// Calendar minutes from `from` to `to` (negative when `to` comes first).
long minutesBetween(std::string_view from, std::string_view to);

// The instant the local zone (TZ) gives `text`; for a text a clock change skips, the one it
// maps to (mktime's).
std::time_t instantOf(std::string_view text);
