/*
 * Tests the rules that decide whether a chat link is alive: the quiet limit taken from the
 * environment, the round-trip limit derived from it, the health verdict built on both, and the
 * wait for an answer to a ping. The first test changes the process environment and unsets its
 * variable at the end. The last one plays the server from a second thread and runs in real time.
 */
#include "liveness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "fake_talk.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

TEST(LinkQuietLimit, WholeSecondsUpToAnHourZeroForNever) {
  struct Case {
    std::optional<std::string> value;
    std::optional<long> want;  // seconds; nullopt: refused
  } cases[] = {{std::nullopt, 60}, {"0", 0}, {"1", 1}, {"3600", 3600}, {"3601", std::nullopt},
               {"", std::nullopt}, {"-1", std::nullopt}, {"2s", std::nullopt},
               {" 2", std::nullopt}};
  for (const Case& c : cases) {
    // The variable must be set before each call, as the limit is read from it then. Unset and
    // empty are different cases: unset gives the default of 60, while "" is refused.
    c.value ? ::setenv("TALLYBIRD_CHAT_PING", c.value->c_str(), 1)
            : ::unsetenv("TALLYBIRD_CHAT_PING");
    auto limit = linkQuietLimit();
    std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
    if (c.want) {
      ASSERT_TRUE(limit) << shown << ": " << limit.error();
      EXPECT_EQ(limit->count(), *c.want) << shown;
    } else {
      ASSERT_FALSE(limit) << shown;
      EXPECT_EQ(limit.error(),
                "TALLYBIRD_CHAT_PING: want whole seconds from 0 to 3600, got " + shown);
    }
  }
  ::unsetenv("TALLYBIRD_CHAT_PING");
}

// Halving works in whole seconds: 3 s gives 1 s, and 1 s would give 0, which is raised to 1 so
// that there is still time for an answer.
TEST(RoundTripLimit, HalfTheQuietLimitOneSecondAtLeast) {
  EXPECT_EQ(roundTripLimit(60s), 30s);
  EXPECT_EQ(roundTripLimit(3s), 1s);
  EXPECT_EQ(roundTripLimit(1s), 1s);
}

TEST(Healthy, TheLinkHeardAndACycleEndedRecently) {
  // One reading of the clock serves all rows, which makes the edges exact. With a quiet limit of
  // 60 s the round trip is 30 s, so 90 s of silence still passes and 91 s doesn't.
  const steady::time_point now = steady::now();
  struct Case {
    const char* name;
    std::chrono::seconds quiet;
    steady::duration heardAgo;
    std::optional<steady::duration> cycleAgo;  // nullopt: reminders off
    bool want;
  } cases[] = {
      {"just heard, reminders off", 60s, 0s, std::nullopt, true},
      {"heard at the edge: quiet + round trip", 60s, 90s, std::nullopt, true},
      {"deaf past the round trip", 60s, 91s, std::nullopt, false},
      {"round trips off: nothing proves a quiet link dead", 0s, 10h, std::nullopt, true},
      {"a cycle ended within three minutes", 60s, 0s, 179s, true},
      {"no cycle for more than three minutes", 60s, 0s, 181s, false},
      {"deaf and the cycles stopped", 2s, 4s, 200s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // healthy() takes a pointer, and null stands for reminders being off, so a row without
    // cycleAgo leaves this empty.
    std::optional<steady::time_point> cycle;
    if (c.cycleAgo) cycle = now - *c.cycleAgo;
    EXPECT_EQ(healthy(now, now - c.heardAgo, c.quiet, cycle ? &*cycle : nullptr), c.want);
  }
}

// The one rule for a round trip: an answer is life; no answer and nothing heard within the
// limit is death; no answer but something heard is a busy link, waited on.
TEST(AwaitAnswer, DeadOnlyWhenNothingWasHeardMeanwhile) {
  // The limit is 1 s in all rows. An answer after 1500 ms misses it, but as something was heard
  // the wait goes on, the callback reports it, and the answer arrives during the second wait.
  struct Case {
    const char* name;
    bool heard;
    std::optional<std::chrono::milliseconds> answerAfter;  // nullopt: never
    bool gone = false;
    std::string want;  // "" for answered
    bool waitedAgain = false;
  } cases[] = {
      {"answered in time", false, 0ms, false, ""},
      {"silent past the limit", false, std::nullopt, false,
       "xmpp: the server did not answer a ping in 1 s"},
      {"heard, then answered late", true, 1500ms, false, "", true},
      {"the link gone", false, std::nullopt, true, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    roundTripTalk talk;
    talk.heardNow = c.heard;
    auto trip = talk.askRoundTrip();
    // Started after askRoundTrip(), so that there is a trip to answer or end.
    std::thread answering([&] {
      if (c.answerAfter) {
        std::this_thread::sleep_for(*c.answerAfter);
        talk.answer(1);
      }
      if (c.gone) talk.trips->Gone(os::Error("EOF", os::Error::Kind::closed));
    });
    bool waitedAgain = false;
    auto answered = awaitAnswer(talk, *trip, 1s, [&] { waitedAgain = true; });
    // The thread uses talk and the row by reference, so it must end before they go out of scope;
    // destroying a thread that is still joinable would end the program.
    answering.join();
    EXPECT_EQ(answered ? "" : answered.error().text(), c.want);
    EXPECT_EQ(waitedAgain, c.waitedAgain);
    if (c.gone) {
      EXPECT_EQ(answered.error().kind(), os::Error::Kind::closed);
    }
  }
}

}  // namespace
