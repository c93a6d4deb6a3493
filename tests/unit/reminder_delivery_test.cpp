#include "reminder_delivery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "fake_talk.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The answer queue, the lane and a sender that takes what is put there: when it takes a round
// trip it runs `onRoundTrip`. Leaked: the sender thread runs on.
struct Delivery {
  answerQueue& ansChan = *new answerQueue(5);
  senderLane& lane = *new senderLane(ansChan);
  roundTripTalk& talk = *new roundTripTalk;
  cycleClock& lastCycle = *new cycleClock(0);
  std::function<void()> onRoundTrip;
  std::mutex mutex;
  std::vector<std::string> taken;  // "message TEXT" or "round trip", in order

  Delivery() {
    std::thread([this] {
      for (;;) {
        outgoing item = ansChan.take();
        bool trip = std::holds_alternative<std::shared_ptr<xmpp::RoundTrip>>(item);
        {
          std::lock_guard lock(mutex);
          taken.push_back(trip ? "round trip" : "message " + std::get<commandMsg>(item).message);
        }
        if (trip && onRoundTrip) onRoundTrip();
      }
    }).detach();
  }

  reminderLinks links(std::chrono::seconds limit) { return {ansChan, talk, lane, limit, lastCycle}; }
};

}  // namespace

TEST(DeliverReminders, ReturnsOnceTheRoundTripAfterTheRemindersIsAnswered) {
  auto& delivery = *new Delivery;
  delivery.onRoundTrip = [&delivery] { delivery.talk.answer(1); };
  deliverReminders(delivery.links(30s), {{"a@x", "first"}, {"b@x/r", "second"}});
  std::lock_guard lock(delivery.mutex);
  EXPECT_EQ(delivery.taken,
            (std::vector<std::string>{"message first", "message second", "round trip"}));
}

// The flood that keeps the reader from the answer: bytes wait unread, so the link is busy, not
// dead, and the delivery waits on, showing the watchdog that the loop is alive.
TEST(DeliverReminders, WaitsOnWhileTheServerIsHeard) {
  auto& delivery = *new Delivery;
  delivery.talk.heardNow = true;
  delivery.onRoundTrip = [&delivery] {
    std::thread([&delivery] {
      std::this_thread::sleep_for(2500ms);  // more than twice the limit
      delivery.talk.answer(1);
    }).detach();
  };
  auto start = steady::now();
  deliverReminders(delivery.links(1s), {{"a@x", "due"}});
  EXPECT_GE(steady::now() - start, 2s);
  EXPECT_GT(delivery.lastCycle.load(), start.time_since_epoch().count())
      << "the waiting delivery did not tell the cycle clock";
}

TEST(DeliverReminders, ASilentLinkPastItsLimitEndsTheProcessWithStatus3) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& delivery = *new Delivery;
        deliverReminders(delivery.links(1s), {{"a@x", "due"}});
      },
      testing::ExitedWithCode(3), "");
}

TEST(CatchUpSetting, WholeMinutesUpToADayEmptyForTheDefault) {
  struct Case {
    std::optional<std::string> value;
    std::optional<int> want;  // nullopt: refused
  } cases[] = {{std::nullopt, 60}, {"", 60},           {"0", 0},
               {"1440", 1440},     {"1441", std::nullopt}, {"+5", std::nullopt},
               {"5 ", std::nullopt}};
  for (const Case& c : cases) {
    std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
    SCOPED_TRACE(shown);
    c.value ? ::setenv("TALLYBIRD_CATCH_UP_MINUTES", c.value->c_str(), 1)
            : ::unsetenv("TALLYBIRD_CATCH_UP_MINUTES");
    auto minutes = catchUpSetting();
    if (c.want) {
      ASSERT_TRUE(minutes) << minutes.error().text();
      EXPECT_EQ(*minutes, *c.want);
    } else {
      ASSERT_FALSE(minutes);
      EXPECT_EQ(minutes.error().text(), "reminders are off: TALLYBIRD_CATCH_UP_MINUTES: want whole "
                                        "minutes from 0 to 1440, got " + shown);
    }
  }
  ::unsetenv("TALLYBIRD_CATCH_UP_MINUTES");
}
