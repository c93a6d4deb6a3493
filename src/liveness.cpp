/*
 * Judges the link by one shared reading, the time the talk last heard from the server. linkWatch
 * sleeps until that time is `quiet` old, then puts a round trip in the sender's lane and waits in
 * awaitAnswer, whose error either ends the watch or goes to linkLost. watchdog reads the same
 * time, and the reminders' cycle clock if there is one, and notifies the service manager only
 * while healthy accepts both.
 */
#include "liveness.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <thread>

#include "chat.h"
#include "os/number.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr auto cycleBound = std::chrono::minutes(3);

}  // namespace

std::expected<std::chrono::seconds, std::string> linkQuietLimit() {
  const char* value = std::getenv("TALLYBIRD_CHAT_PING");
  if (!value) return std::chrono::seconds(60);
  auto seconds = os::WholeNumber(value, 0, 3600);
  if (!seconds) {
    return std::unexpected("TALLYBIRD_CHAT_PING: want whole seconds from 0 to 3600, got \"" +
                           std::string(value) + "\"");
  }
  return std::chrono::seconds(*seconds);
}

// Whole-second division: 60 gives 30, 3 gives 1, and 1 gives 0, which the maximum raises to 1.
std::chrono::seconds roundTripLimit(std::chrono::seconds quiet) {
  return std::max(std::chrono::seconds(1), quiet / 2);
}

std::expected<void, os::Error> awaitAnswer(const chatTalk& talk, xmpp::RoundTrip& trip,
                                           std::chrono::seconds limit,
                                           const std::function<void()>& waitingAgain) {
  // `since` is read afresh for each wait, so bytes heard during an earlier wait cannot excuse
  // silence in this one.
  for (steady::time_point since = steady::now();; since = steady::now()) {
    auto answered = trip.Await(since + limit);
    if (!answered) return std::unexpected(answered.error());
    if (*answered) return {};
    if (talk.lastHeard() <= since) {
      return std::unexpected(os::Error("xmpp: the server did not answer a ping in " +
                                       std::to_string(limit.count()) + " s"));
    }
    if (waitingAgain) waitingAgain();
  }
}

// Needs `quiet` above 0: with 0 the sleep is never reached and round trips follow one another
// without a pause.
void linkWatch(chatTalk& talk, senderLane& lane, std::chrono::seconds quiet) {
  for (;;) {
    steady::time_point heard = talk.lastHeard();
    // The last heard time is read again after the sleep, so traffic that came meanwhile moves the
    // deadline on.
    if (steady::now() < heard + quiet) {
      std::this_thread::sleep_until(heard + quiet);
      continue;
    }
    std::shared_ptr<xmpp::RoundTrip> trip = talk.askRoundTrip();
    lane.put(trip);
    lane.wake();
    auto answered = awaitAnswer(talk, *trip, roundTripLimit(quiet));
    if (answered) continue;
    // A lost link is the reader's to report; it ends the process itself.
    if (answered.error().kind() == os::Error::Kind::closed) return;
    linkLost(talk, lane, answered.error());
  }
}

bool healthy(steady::time_point now, steady::time_point lastHeard, std::chrono::seconds quiet,
             const steady::time_point* lastCycle) {
  // With `quiet` 60 the link passes up to 90 s after it was last heard, which leaves linkWatch
  // time to ask and get an answer.
  bool linkAlive = quiet.count() == 0 || now - lastHeard <= quiet + roundTripLimit(quiet);
  bool remindersAlive = !lastCycle || now - *lastCycle <= cycleBound;
  return linkAlive && remindersAlive;
}

void watchdog(const os::ServiceNotifier& notifier, std::chrono::microseconds every,
              const chatTalk& talk, std::chrono::seconds quiet, const cycleClock* lastCycle) {
  assert(every >= std::chrono::milliseconds(100) && every <= std::chrono::hours(1));
  for (steady::time_point next = steady::now() + every;;) {
    std::this_thread::sleep_until(next);
    steady::time_point now = steady::now();
    steady::time_point cycle{steady::duration(lastCycle ? lastCycle->load() : 0)};
    // An unhealthy round only skips its ping; the loop goes on, and pings resume if health
    // returns.
    if (healthy(now, talk.lastHeard(), quiet, lastCycle ? &cycle : nullptr)) {
      notifier.Notify("WATCHDOG=1");
    }
    // After a stall (a suspended machine) the pings go on from now, not in a burst that
    // catches up on every interval missed.
    next = std::max(next + every, now);
  }
}
