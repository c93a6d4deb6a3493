#pragma once
// Proof that the link and the reminders are alive: round trips when the link goes quiet, and
// the service manager's watchdog pings while everything is healthy.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "chat_talk.h"
#include "os/notify.h"
#include "reminder_delivery.h"
#include "sender_lane.h"
#include "xmpp/round_trip.h"

// How long the link may stay quiet before a round trip is asked for: TALLYBIRD_CHAT_PING,
// whole seconds from 0 (never) to 3600, 60 when unset. The error is the line to print.
std::expected<std::chrono::seconds, std::string> linkQuietLimit();

// The time a round trip may take before the link counts as dead: half the quiet limit, 1 s
// at least.
std::chrono::seconds roundTripLimit(std::chrono::seconds quiet);

// The one rule by which a link is dead, for every round trip: no answer to `trip` within
// `limit`, and nothing at all heard from the server meanwhile, bytes that wait unread
// included. Anything heard: the server is alive and the link busy, so it waits another limit,
// telling `waitingAgain`. Fails with kind failure, "xmpp: the server did not answer a ping in
// N s", when the link is dead, or kind closed once it is gone. Any thread.
std::expected<void, os::Error> awaitAnswer(const chatTalk& talk, xmpp::RoundTrip& trip,
                                           std::chrono::seconds limit,
                                           const std::function<void()>& waitingAgain = {});

// Watches the link: when nothing arrived for `quiet`, asks for a round trip through the
// sender's lane; when the link is dead by awaitAnswer, prints why, closes the link and ends the
// process with status 3, as for a lost connection. Returns once the link is gone otherwise
// (the reader reports that). Its own task.
void linkWatch(chatTalk& talk, senderLane& lane, std::chrono::seconds quiet);

// Whether the robot is healthy at `now`: the link was heard within quiet + roundTripLimit
// (always, with round trips off: then nothing proves a quiet link dead), and, when reminders
// are on (`lastCycle`), a cycle ended within the last three minutes. Pure.
bool healthy(std::chrono::steady_clock::time_point now,
             std::chrono::steady_clock::time_point lastHeard, std::chrono::seconds quiet,
             const std::chrono::steady_clock::time_point* lastCycle);

// Sends "WATCHDOG=1" every `every` (100 ms to an hour, as WatchdogInterval gives it) while
// healthy(); reminders are off when `lastCycle` is null. Its own task.
[[noreturn]] void watchdog(const os::ServiceNotifier& notifier, std::chrono::microseconds every,
                           const chatTalk& talk, std::chrono::seconds quiet,
                           const cycleClock* lastCycle);
