#pragma once
// The minute loop: every calendar minute examined once, its reminders put on the answer queue.

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>

#include "command_msg.h"
#include "events_alerter/events_alerter.h"

// What the loop needs of the world; tests give fakes.
struct reminderClock {
  std::function<std::time_t()> now;
  // Sleeps until `t` (or returns at once when it has passed). False ends the loop (tests only).
  std::function<bool(std::time_t t)> sleepUntil;
  std::function<events_alerter::AlertList(std::string_view minute)> build;
  // Told after each cycle, when given.
  std::function<void()> cycleDone;
};

// When a reminder cycle last ended (steady clock ticks): the watchdog reads it.
using cycleClock = std::atomic<std::chrono::steady_clock::rep>;

// The most minutes examined after a gap (a slow database, a suspended machine); older ones
// are reported in one line and dropped.
inline constexpr int catchUpMinutes = 60;

// Examines the current minute at once, then each following minute once, in order: after a
// slow cycle it catches up on the minutes that began meanwhile; when the clock steps back it
// waits for the clock to pass the last minute examined. A reminder for `self`, the robot's
// own account, is reported and dropped: the robot would only talk to itself.
void reminderLoop(commandQueue& ansChan, const reminderClock& clock, const std::string& self);

// reminderLoop with the system clock, real sleeps and BuildAlert on `source`; the end of
// each cycle goes to `lastCycle`.
[[noreturn]] void reminder(commandQueue& ansChan, const events_alerter::AlertSource& source,
                           std::string self, cycleClock& lastCycle);
