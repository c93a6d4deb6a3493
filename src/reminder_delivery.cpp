#include "reminder_delivery.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "chat.h"
#include "liveness.h"
#include "minute_text.h"
#include "os/diag.h"
#include "os/number.h"
#include "reminder.h"
#include "xmpp/round_trip.h"

namespace {

using wall = std::chrono::system_clock;

}  // namespace

std::expected<int, os::Error> catchUpSetting() {
  const char* value = std::getenv("TALLYBIRD_CATCH_UP_MINUTES");
  if (!value || !*value) return 60;
  auto minutes = os::WholeNumber(value, 0, 1440);
  if (!minutes) {
    return std::unexpected(os::Error("reminders are off: TALLYBIRD_CATCH_UP_MINUTES: want whole "
                                     "minutes from 0 to 1440, got \"" + std::string(value) + "\""));
  }
  return static_cast<int>(*minutes);
}

std::optional<doneMinute> resumePoint(const minuteStore& store, std::time_t now) {
  auto loaded = store.load();
  if (!loaded) {
    os::Diag(loaded.error() + "; starting at the current minute");
    return std::nullopt;
  }
  if (!*loaded) return std::nullopt;
  doneMinute done = **loaded;
  // The instant is the one the clock had: this zone names it by the same text, unless the text
  // lies in the gap of a jump that the instant ends.
  std::string named = minuteText(done.instant);
  bool sameZone = named == done.text || (minuteText(done.instant - 60) < done.text && done.text < named);
  if (!sameZone) {
    os::Diag("reminder state: the time zone changed since " + done.text + " was done; resuming after " +
             named);
    done.text = named;
  }
  if (done.instant > now) {
    // The clock was set back between runs: nothing after that minute has come yet.
    os::Diag("reminder state: " + store.path().string() + " names " + done.text +
             ", in the future; resuming after it once the clock passes it");
  }
  return done;
}

void deliverReminders(const reminderLinks& links, std::vector<commandMsg> reminders) {
  for (commandMsg& r : reminders) links.ansChan.put(std::move(r));
  // After them in the one queue the sender writes in order: its answer proves they were read.
  std::shared_ptr<xmpp::RoundTrip> trip = links.talk.askRoundTrip();
  links.ansChan.put(trip);
  auto confirmed = awaitAnswer(links.talk, *trip, links.roundTrip, [&links] {
    links.lastCycle.store(std::chrono::steady_clock::now().time_since_epoch().count());
  });
  if (confirmed) return;
  // A lost link is the reader's to report; it ends the process itself.
  if (confirmed.error().kind() == os::Error::Kind::closed) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  linkLost(links.talk, links.lane, confirmed.error());
}

void reminder(const events_alerter::AlertSource& source, int catchUpMinutes,
              const reminderLinks& links, std::optional<minuteStore> store) {
  if (store) {
    if (auto fit = store->checkDirectory(); !fit) {
      os::Diag(fit.error() + "; the last minute done is kept in memory only");
      store.reset();
    }
  }
  reminderPlan plan{
      .catchUpMinutes = catchUpMinutes,
      .resumeAfter = store ? resumePoint(*store, std::time(nullptr)) : std::nullopt,
      .self = links.talk.self(),
  };
  bool storeFailing = false;
  reminderWorld world{
      .now = [] { return wall::now(); },
      // A minute of the steady clock at most: a clock set back would otherwise keep the loop,
      // and the watchdog's proof of it, asleep for as long as it went back.
      .sleepUntil =
          [](wall::time_point t) {
            std::this_thread::sleep_for(std::clamp<wall::duration>(t - wall::now(), {},
                                                                   std::chrono::minutes(1)));
            return true;
          },
      .build = [&source](std::string_view m) { return events_alerter::BuildAlert(source, m); },
      .deliver = [&links](std::vector<commandMsg> reminders) {
        deliverReminders(links, std::move(reminders));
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
