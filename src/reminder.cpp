#include "reminder.h"

#include <cstdlib>
#include <thread>

#include "minute_text.h"
#include "os/diag.h"
#include "xmpp/address.h"

namespace {

using wall = std::chrono::system_clock;

std::string textAt(wall::time_point t) { return events_alerter::MinuteText(wall::to_time_t(t)); }

// One minute's lines and reminders; false when its task query failed and it is held back.
bool examine(const reminderWorld& world, const reminderPlan& plan, const std::string& minute) {
  auto built = world.build(minute);
  events_alerter::AlertList msgSl = built ? std::move(*built) : events_alerter::AlertList{};
  os::Diag("alerter works");
  os::Diag(msgSl);
  std::vector<commandMsg> reminders;
  for (const auto& alert : msgSl) {
    if (xmpp::SameAccount(alert->Remote(), plan.self)) {
      os::Diag("reminder for", alert->Remote(), "skipped: that is this robot's own address");
      continue;
    }
    commandMsg tmpMsg{alert->Remote(), alert->Message()};
    os::Diag(tmpMsg);
    reminders.push_back(std::move(tmpMsg));
  }
  if (!built) {
    os::Diag("reminders for", minute, "held back: the task query failed; trying again");
    return false;
  }
  if (!reminders.empty()) world.deliver(std::move(reminders));
  return true;
}

}  // namespace

void reminderLoop(const reminderWorld& world, const reminderPlan& plan) {
  std::string last = plan.resumeAfter ? plan.resumeAfter->text : previousMinuteText(textAt(world.now()));
  auto done = [&world, &last](const std::string& minute) {
    last = minute;
    if (world.markDone) world.markDone({minute, instantOf(minute)});
  };
  for (;;) {
    wall::time_point now = world.now();
    std::string current = textAt(now);
    bool heldBack = false;
    if (last < current) {
      // The oldest text kept: that of the instant catchUpMinutes - 1 minutes ago. Texts a
      // clock change skips lie between instants, so they never count against the bound.
      std::string kept = plan.catchUpMinutes <= 1
                             ? current
                             : textAt(now - std::chrono::minutes(plan.catchUpMinutes - 1));
      std::string first = nextMinuteText(last);
      if (first < kept) {
        std::string dropped = previousMinuteText(kept);
        os::Diag("reminders skipped for", minutesBetween(first, kept), "minutes from", first, "to",
                 dropped);
        done(dropped);
      }
      for (std::string minute = nextMinuteText(last); minute <= current;
           minute = nextMinuteText(minute)) {
        if (!examine(world, plan, minute)) {
          heldBack = true;
          break;
        }
        done(minute);
      }
      if (world.cycleDone) world.cycleDone();
    }
    // A minute that began during the cycle is examined at once; otherwise, or for a minute held
    // back, the next cycle is at the next minute.
    if (!heldBack && last < textAt(world.now())) continue;
    wall::time_point boundary =
        std::chrono::floor<std::chrono::minutes>(world.now()) + std::chrono::minutes(1);
    if (!world.sleepUntil(boundary)) return;
    // A clock read that lags the sleep's own wakes us a moment early: look again shortly.
    if (textAt(world.now()) == current && world.now() < boundary) {
      if (!world.sleepUntil(world.now() + std::chrono::milliseconds(10))) return;
    }
  }
}

std::optional<doneMinute> resumePoint(const minuteStore& store, std::time_t now) {
  auto loaded = store.load();
  if (!loaded) {
    os::Diag(loaded.error() + "; starting at the current minute");
    return std::nullopt;
  }
  if (!*loaded) return std::nullopt;
  doneMinute done = **loaded;
  if (done.instant > now) {
    // The clock was stepped back between runs: nothing after that minute has come yet.
    os::Diag("reminder state: " + store.path().string() + " names " + done.text +
             ", in the future; starting at the current minute");
    return std::nullopt;
  }
  if (instantOf(done.text) != done.instant) {
    std::string moved = events_alerter::MinuteText(done.instant);
    os::Diag("reminder state: the time zone changed since " + done.text + " was done; resuming after " +
             moved);
    done.text = moved;
  }
  return done;
}

void reminder(const events_alerter::AlertSource& source, const reminderLinks& links,
              std::optional<minuteStore> store) {
  reminderPlan plan{
      .catchUpMinutes = source.catchUpMinutes,
      .resumeAfter = store ? resumePoint(*store, std::time(nullptr)) : std::nullopt,
      .self = links.talk.self(),
  };
  bool storeFailing = false;
  reminderWorld world{
      .now = [] { return wall::now(); },
      .sleepUntil =
          [](wall::time_point t) {
            std::this_thread::sleep_until(t);
            return true;
          },
      .build = [&source](std::string_view m) { return events_alerter::BuildAlert(source, m); },
      .deliver =
          [&links](std::vector<commandMsg> reminders) {
            std::uint64_t place = 0;
            for (commandMsg& r : reminders) place = links.ansChan.put(std::move(r));
            links.sender.awaitWritten(place);
            // The stream is ordered: the answer proves the server read the reminders too.
            auto confirmed = links.talk.roundTrip(links.roundTrip);
            if (confirmed) return;
            // A lost link is the reader's to report; it ends the process itself.
            if (confirmed.error().kind() == os::Error::Kind::closed) {
              for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
            }
            linkLost(links.talk, confirmed.error());
          },
      .markDone =
          [&store, &storeFailing](const doneMinute& done) {
            if (!store) return;
            auto saved = store->save(done);
            // One line when keeping the minute starts failing, not one a minute.
            if (!saved && !storeFailing) os::Diag(saved.error());
            storeFailing = !saved;
          },
      .cycleDone =
          [&links] {
            links.lastCycle.store(std::chrono::steady_clock::now().time_since_epoch().count());
          },
  };
  reminderLoop(world, plan);
  std::abort();  // the real clock never ends the loop
}
