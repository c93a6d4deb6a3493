#pragma once
// Local minute texts, 'YYYY-MM-DD HH:MM', the unit of the reminder loop's work: compared as
// texts they are in calendar order, and stepped as calendar values, so that the texts a clock
// change skips are stepped through too. Pure, any thread.

#include <ctime>
#include <string>
#include <string_view>

// The minute text of `t` in the local zone (TZ).
std::string minuteText(std::time_t t);

// Whether `text` is a minute text of a real calendar minute.
bool isMinuteText(std::string_view text);

// The calendar minute after a minute text.
std::string nextMinuteText(std::string_view text);

// The start of the minute `t` lies in. Every zone's offset has been whole minutes since 1972,
// so all of that minute has one local text.
std::time_t minuteStart(std::time_t t);
