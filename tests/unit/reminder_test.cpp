#include "reminder.h"

#include <gtest/gtest.h>

#include <map>

#include "minute_text.h"

namespace {

using wall = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr std::time_t minuteZero = 1709629620;  // 2024-03-05 09:07:00 UTC

wall::time_point at(std::time_t t) { return wall::from_time_t(t); }

// A world whose clock only moves when the loop sleeps or a cycle takes time. The script says
// what each cycle costs, where the clock jumps, which minutes' task queries fail, and how
// many sleeps to allow; a read clock may lag the one sleeps go by.
struct FakeWorld {
  wall::time_point sleepClock = at(minuteZero + 5);
  wall::duration readLag{0};
  std::vector<std::string> examined;
  std::map<int, wall::duration> cycleCost;  // examination number -> time it takes
  std::map<int, wall::duration> jumpAfter;  // examination number -> clock change after it
  std::map<std::string, int> failuresLeft;  // minute -> task queries still to fail
  std::function<events_alerter::AlertList(std::string_view)> reminders;  // none when empty
  std::vector<std::string> events;  // "deliver M: N", "done M", in order
  int sleepsLeft = 10;
  int sleeps = 0;
  int cyclesDone = 0;
  std::string output;

  reminderWorld world() {
    return {
        .now = [this] { return sleepClock - readLag; },
        .sleepUntil =
            [this](wall::time_point t) {
              if (sleepsLeft-- == 0) return false;
              ++sleeps;
              sleepClock = std::max(sleepClock, t);
              return true;
            },
        .build =
            [this](std::string_view minute) -> std::expected<events_alerter::AlertList, os::Error> {
              int n = static_cast<int>(examined.size());
              examined.emplace_back(minute);
              if (cycleCost.contains(n)) sleepClock += cycleCost[n];
              if (jumpAfter.contains(n)) sleepClock += jumpAfter[n];
              if (failuresLeft[std::string(minute)] > 0) {
                --failuresLeft[std::string(minute)];
                return std::unexpected(os::Error("invalid connection"));
              }
              return reminders ? reminders(minute) : events_alerter::AlertList{};
            },
        .deliver =
            [this](std::vector<commandMsg> sent) {
              events.push_back("deliver " + sent.front().message + ": " +
                               std::to_string(sent.size()));
            },
        .markDone = [this](const doneMinute& done) { events.push_back("done " + done.text); },
        .cycleDone = [this] { ++cyclesDone; },
    };
  }

  void run(reminderPlan plan = {.catchUpMinutes = 60, .resumeAfter = std::nullopt,
                                .self = "tally@x"}) {
    testing::internal::CaptureStdout();
    reminderLoop(world(), plan);
    output = testing::internal::GetCapturedStdout();
  }
};

std::string minuteAt(std::time_t t) { return events_alerter::MinuteText(t); }

std::vector<std::string> minutes(std::initializer_list<int> offsets) {
  std::vector<std::string> out;
  for (int m : offsets) out.push_back(minuteAt(minuteZero + 60 * m));
  return out;
}

class ReminderLoop : public testing::Test {
 protected:
  void SetUp() override { zone("UTC"); }
  static void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
};

}  // namespace

TEST_F(ReminderLoop, FastCyclesExamineEveryMinuteOnce) {
  FakeWorld world;
  world.sleepsLeft = 3;
  world.run();
  EXPECT_EQ(world.examined, minutes({0, 1, 2, 3}));
  EXPECT_EQ(world.cyclesDone, 4) << "each cycle's end is told";
}

TEST_F(ReminderLoop, ASlowCycleIsFollowedByTheMinutesItMissed) {
  FakeWorld world;
  world.cycleCost[1] = 130s;  // the second cycle runs over two minute boundaries
  world.sleepsLeft = 2;
  world.run();
  EXPECT_EQ(world.examined, minutes({0, 1, 2, 3, 4}));
}

TEST_F(ReminderLoop, AHugeGapKeepsTheLastMinutesOfTheBoundAndReportsTheRest) {
  for (int bound : {60, 10}) {
    SCOPED_TRACE(bound);
    FakeWorld world;
    world.jumpAfter[0] = 3h;  // a suspended machine
    world.sleepsLeft = 0;
    world.run({.catchUpMinutes = bound, .resumeAfter = std::nullopt, .self = "tally@x"});
    ASSERT_EQ(world.examined.size(), 1u + bound);
    EXPECT_EQ(world.examined[1], minutes({180 - bound + 1})[0]);
    EXPECT_EQ(world.examined.back(), minutes({180})[0]);
    std::string line = "reminders skipped for " + std::to_string(180 - bound) +
                       " minutes from 2024-03-05 09:08 to " + minutes({180 - bound})[0] + "\n";
    EXPECT_NE(world.output.find(line), std::string::npos) << world.output;
    // The dropped minutes count as done: a restart must not report them again.
    EXPECT_NE(std::find(world.events.begin(), world.events.end(), "done " + minutes({180 - bound})[0]),
              world.events.end());
  }
}

TEST_F(ReminderLoop, AClockSteppedBackNeverRepeatsAMinute) {
  FakeWorld world;
  world.jumpAfter[2] = -5min;
  world.sleepsLeft = 8;  // two minutes, then six boundaries until minute 3 begins
  world.run();
  // After minute 2 the clock reads minute -3; the loop waits until minute 3 begins.
  EXPECT_EQ(world.examined, minutes({0, 1, 2, 3}));
}

// Each zone's change of clock, from half an hour before to an hour and a half after: every
// text of the calendar examined exactly once and in order, the ones a jump skips included.
TEST_F(ReminderLoop, ClockChangesOfEveryKindExamineEachTextOnce) {
  struct Case {
    const char* zone;
    const char* transition;  // UTC
    const char* mustSee;     // a text the change skips or repeats
  } cases[] = {
      {"Europe/Berlin", "2027-03-28 01:00", "2027-03-28 02:30"},      // 02:00 -> 03:00
      {"Europe/Berlin", "2027-10-31 01:00", "2027-10-31 02:30"},      // 03:00 -> 02:00
      {"America/St_Johns", "2027-03-14 05:30", "2027-03-14 02:30"},  // -03:30 -> -02:30
      {"America/St_Johns", "2027-11-07 04:30", "2027-11-07 01:30"},  // -02:30 -> -03:30
      {"Australia/Lord_Howe", "2027-04-03 15:00", "2027-04-04 01:45"},  // 02:00 -> 01:30
      {"Australia/Lord_Howe", "2027-10-02 15:30", "2027-10-03 02:15"},  // 02:00 -> 02:30
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + c.transition + " UTC");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::time_t change = instantOf(c.transition);
    zone(c.zone);
    FakeWorld world;
    world.sleepClock = at(change - 30 * 60);
    world.sleepsLeft = 120;
    world.run();
    ASSERT_GT(world.examined.size(), 60u);
    for (std::size_t i = 1; i < world.examined.size(); ++i) {
      ASSERT_EQ(world.examined[i], nextMinuteText(world.examined[i - 1])) << "after #" << i - 1;
    }
    EXPECT_EQ(std::count(world.examined.begin(), world.examined.end(), c.mustSee), 1);
    EXPECT_EQ(world.examined.back(), minuteAt(wall::to_time_t(world.sleepClock)));
    EXPECT_EQ(world.output.find("reminders skipped"), std::string::npos)
        << "texts a jump skips count against no bound";
  }
}

TEST_F(ReminderLoop, AFailedTaskQueryHoldsItsMinuteBackUntilItSucceeds) {
  FakeWorld world;
  world.failuresLeft[minutes({1})[0]] = 3;
  world.sleepsLeft = 5;
  world.run();
  // Tried at each following minute, before any later one; then the missed ones in order.
  EXPECT_EQ(world.examined, minutes({0, 1, 1, 1, 1, 2, 3, 4, 5}));
  std::string held = "reminders for " + minutes({1})[0] +
                     " held back: the task query failed; trying again\n";
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = world.output.find(held, at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 3u) << world.output;
  // The minute's own lines come on each attempt: "alerter works" and an empty list.
  EXPECT_NE(world.output.find("alerter works\n[]\n" + held), std::string::npos) << world.output;
  std::vector<std::string> done;
  for (const std::string& e : world.events) done.push_back(e);
  EXPECT_EQ(done, (std::vector<std::string>{"done " + minutes({0})[0], "done " + minutes({1})[0],
                                            "done " + minutes({2})[0], "done " + minutes({3})[0],
                                            "done " + minutes({4})[0], "done " + minutes({5})[0]}));
}

TEST_F(ReminderLoop, AMinuteIsDoneOnlyAfterItsRemindersWereDelivered) {
  FakeWorld world;
  world.sleepsLeft = 1;
  world.reminders = [](std::string_view minute) {
    events_alerter::AlertList list;
    list.push_back(std::make_unique<events_alerter::MsgStr>("a@x", "first " + std::string(minute)));
    list.push_back(std::make_unique<events_alerter::MsgStr>("Tally@X", "to itself"));
    list.push_back(std::make_unique<events_alerter::MsgStr>("b@x", "second"));
    return list;
  };
  world.run();
  std::string m0 = minutes({0})[0], m1 = minutes({1})[0];
  EXPECT_EQ(world.events, (std::vector<std::string>{"deliver first " + m0 + ": 2", "done " + m0,
                                                    "deliver first " + m1 + ": 2", "done " + m1}));
  EXPECT_NE(world.output.find("alerter works\n[{a@x first " + m0 + "} {Tally@X to itself} {b@x second}]\n"
                              "{a@x first " + m0 + "}\n"
                              "reminder for Tally@X skipped: that is this robot's own address\n"
                              "{b@x second}\n"),
            std::string::npos)
      << world.output;
}

TEST_F(ReminderLoop, ResumesAfterTheStoredMinuteWithinTheBound) {
  struct Case {
    const char* name;
    int lastDoneAgo;  // minutes before the current one
    std::vector<std::string> want;
  } cases[] = {
      {"the current minute done", 0, {}},
      {"five minutes ago", 5, minutes({-4, -3, -2, -1, 0})},
      {"beyond the bound", 100, [] {
         std::vector<std::string> kept;
         for (int m = -59; m <= 0; ++m) kept.push_back(minutes({m})[0]);
         return kept;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    world.sleepsLeft = 0;
    std::string last = minutes({-c.lastDoneAgo})[0];
    world.run({.catchUpMinutes = 60, .resumeAfter = doneMinute{last, instantOf(last)}, .self = "tally@x"});
    EXPECT_EQ(world.examined, c.want);
  }
}

TEST_F(ReminderLoop, AReadClockLaggingTheSleepsOwnCostsOneMoreSleepAMinuteNotASpin) {
  FakeWorld world;
  world.readLag = 2ms;
  world.sleepsLeft = 40;
  world.run();
  ASSERT_GE(world.examined.size(), 15u);
  EXPECT_LE(world.sleeps, 2 * static_cast<int>(world.examined.size()));
}

// One cycle of the loop over the real builder and a database in memory: every line, in order.
TEST_F(ReminderLoop, IdleBusyAndFailedCyclesPrintTheirWholeLineSequence) {
  const std::string query =
      "SELECT extra_fields_list.value, tasks.projects_id AS pid, tasks.id AS tid, tasks.name AS "
      "tname, tasks.assigned_to AS users FROM extra_fields_list JOIN tasks ON "
      "extra_fields_list.bind_id = tasks.id WHERE extra_fields_list.extra_fields_id = 10 AND "
      "extra_fields_list.value = 2024-03-05 09:07\n";
  const std::string reminderText =
      "Вспомни! 2024-03-05 09:07 время для важного!\nЗадача 'Отчёт' ждет тебя, \nЛови ссыль:\n"
      "https://pm.example.org/index.php/tasksComments?tasks_id=42&projects_id=7";
  struct Case {
    const char* name;
    std::expected<events_alerter::allResult, os::Error> tasks;
    std::string want;
  } cases[] = {
      {"idle", events_alerter::allResult{}, query + "allResult(nil), <nil>\nalerter works\n[]\n"},
      {"busy",
       events_alerter::allResult{{"2024-03-05 09:07", "7", "42", "Отчёт", "3,5"}},
       query +
           "allResult{row{\"2024-03-05 09:07\", \"7\", \"42\", \"Отчёт\", \"3,5\"}}, <nil>\n"
           "[2024-03-05 09:07 7 42 Отчёт 3,5]\nthree@example.org\n"
           "[{three@example.org " + reminderText + "}]\n"
           "alerter works\n[{three@example.org " + reminderText + "}]\n"
           "{three@example.org " + reminderText + "}\n"},
      {"failed", std::unexpected(os::Error("invalid connection")),
       query + "allResult(nil), Error{\"invalid connection\"}\nalerter works\n[]\n"
               "reminders for 2024-03-05 09:07 held back: the task query failed; trying again\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_alerter::AlertSource source{
        .db = {},
        .siteUrl = "https://pm.example.org",
        .query = [&c](std::string_view sql, const std::vector<std::string>& params)
            -> std::expected<events_alerter::allResult, os::Error> {
          if (sql.find("extra_fields_id = 10") != std::string_view::npos) return c.tasks;
          if (params.at(0) == "3") return events_alerter::allResult{{"three@example.org"}};
          return events_alerter::allResult{};
        }};
    reminderWorld world{
        .now = [] { return at(minuteZero); },
        .sleepUntil = [](wall::time_point) { return false; },
        .build = [&source](std::string_view m) { return events_alerter::BuildAlert(source, m); },
        .deliver = [](std::vector<commandMsg>) {},
        .markDone = {},
        .cycleDone = {},
    };
    testing::internal::CaptureStdout();
    reminderLoop(world, {.catchUpMinutes = 60, .resumeAfter = std::nullopt, .self = "tally@x"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
  }
}
