#pragma once
// The minute loop, over a world it is given: every local minute text examined once, in
// order, and a minute done only once its reminders were delivered. Pure: the clock, the
// builder and the delivery are the world's (reminder_delivery.h has the real one).

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_msg.h"
#include "events_alerter/events_alerter.h"
#include "reminder_state.h"

// What the loop needs of the world; tests give fakes.
struct reminderWorld {
  // The clock both reading the time and sleeping go by.
  std::function<std::chrono::system_clock::time_point()> now;
  // Sleeps until `t` (or returns at once when it has passed). False ends the loop (tests only).
  std::function<bool(std::chrono::system_clock::time_point t)> sleepUntil;
  // The reminders of one minute text; an error when its task query failed.
  std::function<std::expected<events_alerter::AlertList, os::Error>(std::string_view minute)> build;
  // Puts reminders on their way; returns once the chat server has them. May end the process.
  std::function<void(std::vector<commandMsg> reminders)> deliver;
  // Told each minute that is done, to keep it; may be empty.
  std::function<void(const doneMinute& done)> markDone;
  // Told after each cycle, when given.
  std::function<void()> cycleDone;
};

struct reminderPlan {
  // The most minutes caught up on after a gap, the current one included (0 counts as 1), by
  // the age of each minute's start; older ones are reported, one line a run, and dropped.
  int catchUpMinutes = 60;
  // The last minute done in an earlier run; none: the minute before the current one, which is
  // kept as done at once, so that the current one is tried again should this run not get it
  // done.
  std::optional<doneMinute> resumeAfter;
  // The robot's own account: a reminder for it is reported and dropped, as the robot would
  // only talk to itself.
  std::string self;
};

// Examines every local minute text the clock shows after the last one done, in order, each
// once, as its minute starts: after a gap it catches up (within the bound), at a clock that
// springs forward it examines the texts the jump skips, and where the clock falls back or is
// stepped back it waits until the local text passes the highest one shown. A minute whose task
// query failed is held back and tried again at each minute boundary, before any later one,
// whatever the clock shows meanwhile; a minute is done once deliver() returned. Every wake-up
// ends a cycle, one that only waited included.
void reminderLoop(const reminderWorld& world, const reminderPlan& plan);
