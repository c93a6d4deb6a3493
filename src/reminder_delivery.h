#pragma once
// The minute loop in the real world: the system clock, the database, the chat link, the state
// file, and the cycle clock the watchdog reads.

#include <atomic>
#include <chrono>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "chat_talk.h"
#include "command_msg.h"
#include "events_alerter/events_alerter.h"
#include "reminder_state.h"
#include "sender_lane.h"

// When the reminder loop last showed it is alive (steady clock ticks): a cycle ended, or a
// delivery found the link busy but alive. The watchdog reads it.
using cycleClock = std::atomic<std::chrono::steady_clock::rep>;

// What the real loop goes by besides the database.
struct reminderLinks {
  answerQueue& ansChan;
  chatTalk& talk;
  senderLane& lane;
  std::chrono::seconds roundTrip;  // how long the chat server has to confirm a minute's reminders
  cycleClock& lastCycle;
};

// The most minutes the loop catches up on: TALLYBIRD_CATCH_UP_MINUTES, whole minutes from 0
// to 1440; 60 when unset or empty. The error is the line to print (reminders are then off).
std::expected<int, os::Error> catchUpSetting();

// Where to start: after the minute in `store`. Nullopt, with a line, when the file cannot be
// read or is malformed, and without one when there is none yet. A minute whose instant lies
// in the future (the clock was set back) is kept, with a line: nothing after it has come yet.
// After a change of zone, the text its instant has now, with a line.
std::optional<doneMinute> resumePoint(const minuteStore& store, std::time_t now);

// Puts `reminders` on ansChan and a round trip after them, and returns once its answer came:
// the stream is ordered, so the server has read them. While the link is busy but alive
// (anything heard from the server) it waits on, telling lastCycle; a link silent past the
// round trip's limit is dead: status 3, as for a lost connection. Reminder task only.
void deliverReminders(const reminderLinks& links, std::vector<commandMsg> reminders);

// The minute loop with the system clock, BuildAlert on `source`, deliverReminders, and the last
// done minute in `store` when there is one whose directory only this user can write (else one
// line, and memory only). Reminder task only.
[[noreturn]] void reminder(const events_alerter::AlertSource& source, int catchUpMinutes,
                           const reminderLinks& links, std::optional<minuteStore> store);
