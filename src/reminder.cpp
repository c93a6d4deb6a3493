#include "reminder.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "os/diag.h"
#include "xmpp/address.h"

namespace {

constexpr std::time_t minute = 60;

std::time_t minuteOf(std::time_t t) { return t - t % minute; }

void examine(commandQueue& ansChan, const reminderClock& clock, std::time_t start,
             const std::string& self) {
  events_alerter::AlertList msgSl = clock.build(events_alerter::MinuteText(start));
  os::Diag("alerter works");
  os::Diag(msgSl);
  for (const auto& alert : msgSl) {
    if (xmpp::SameAccount(alert->Remote(), self)) {
      os::Diag("reminder for", alert->Remote(), "skipped: that is this robot's own address");
      continue;
    }
    commandMsg tmpMsg{alert->Remote(), alert->Message()};
    os::Diag(tmpMsg);
    ansChan.put(std::move(tmpMsg));
  }
  if (clock.cycleDone) clock.cycleDone();
}

}  // namespace

void reminderLoop(commandQueue& ansChan, const reminderClock& clock, const std::string& self) {
  std::time_t last = minuteOf(clock.now());
  examine(ansChan, clock, last, self);
  for (;;) {
    std::time_t current = minuteOf(clock.now());
    if (current <= last) {
      // Nothing new began, or the clock stepped back: no minute is examined twice.
      if (!clock.sleepUntil(last + minute)) return;
      continue;
    }
    std::time_t next = last + minute;
    if (current - next >= catchUpMinutes * minute) {
      std::time_t kept = current - (catchUpMinutes - 1) * minute;
      os::Diag("reminders skipped for", (kept - next) / minute, "minutes from",
               events_alerter::MinuteText(next), "to",
               events_alerter::MinuteText(kept - minute));
      next = kept;
    }
    examine(ansChan, clock, next, self);
    last = next;
  }
}

void reminder(commandQueue& ansChan, const events_alerter::AlertSource& source,
              std::string self, cycleClock& lastCycle) {
  reminderClock clock{
      .now = [] { return std::time(nullptr); },
      .sleepUntil =
          [](std::time_t t) {
            std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(t));
            return true;
          },
      .build = [&source](std::string_view m) { return events_alerter::BuildAlert(source, m); },
      .cycleDone =
          [&lastCycle] {
            lastCycle.store(std::chrono::steady_clock::now().time_since_epoch().count());
          },
  };
  reminderLoop(ansChan, clock, self);
  std::abort();  // the real clock never ends the loop
}
