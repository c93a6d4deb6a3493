#include "reminder.h"

#include <gtest/gtest.h>

#include <map>

namespace {

constexpr std::time_t minuteZero = 1709629620;  // 2024-03-05 09:07:00 UTC

// A clock that only moves when the loop sleeps or a cycle takes time; the script says how
// long each cycle takes and where the clock jumps, and how many sleeps to allow.
struct FakeWorld {
  std::time_t now = minuteZero + 5;
  std::vector<std::string> examined;
  std::map<int, std::time_t> cycleCost;   // cycle number -> seconds it takes (else none)
  std::map<int, std::time_t> jumpAfter;   // cycle number -> clock change after it
  int sleepsLeft = 10;
  int cyclesDone = 0;

  reminderClock clock() {
    return {
        .now = [this] { return now; },
        .sleepUntil =
            [this](std::time_t t) {
              if (sleepsLeft-- == 0) return false;
              now = std::max(now, t);
              return true;
            },
        .build =
            [this](std::string_view minute) {
              int cycle = static_cast<int>(examined.size());
              examined.emplace_back(minute);
              now += cycleCost.contains(cycle) ? cycleCost[cycle] : 0;
              if (jumpAfter.contains(cycle)) now += jumpAfter[cycle];
              return events_alerter::AlertList{};
            },
        .cycleDone = [this] { ++cyclesDone; },
    };
  }

  void run() {
    commandQueue ans(5);
    testing::internal::CaptureStdout();
    reminderLoop(ans, clock(), "tally@x");
    output = testing::internal::GetCapturedStdout();
  }
  std::string output;
};

std::vector<std::string> minutes(std::initializer_list<int> offsets) {
  std::vector<std::string> out;
  for (int m : offsets) out.push_back(events_alerter::MinuteText(minuteZero + 60 * m));
  return out;
}

class ReminderLoop : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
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
  world.cycleCost[1] = 130;  // the second cycle runs over two minute boundaries
  world.sleepsLeft = 2;
  world.run();
  EXPECT_EQ(world.examined, minutes({0, 1, 2, 3, 4}));
}

TEST_F(ReminderLoop, AHugeGapKeepsTheLastHourAndReportsTheRest) {
  FakeWorld world;
  world.jumpAfter[0] = 3 * 3600;  // a suspended machine
  world.sleepsLeft = 0;
  world.run();
  ASSERT_EQ(world.examined.size(), 1u + catchUpMinutes);
  EXPECT_EQ(world.examined[1], minutes({180 - 59})[0]);
  EXPECT_EQ(world.examined.back(), minutes({180})[0]);
  EXPECT_NE(world.output.find("reminders skipped for 120 minutes from 2024-03-05 09:08 to "
                              "2024-03-05 11:07\n"),
            std::string::npos)
      << world.output;
}

TEST_F(ReminderLoop, AClockSteppedBackNeverRepeatsAMinute) {
  FakeWorld world;
  world.jumpAfter[2] = -5 * 60;
  world.sleepsLeft = 3;
  world.run();
  // After minute 2 the clock reads minute -3; the loop waits until minute 3 begins.
  EXPECT_EQ(world.examined, minutes({0, 1, 2, 3}));
}

TEST_F(ReminderLoop, EachReminderIsPrintedAndQueued) {
  commandQueue ans(5);
  reminderClock clock{
      .now = [] { return minuteZero; },
      .sleepUntil = [](std::time_t) { return false; },
      .build =
          [](std::string_view) {
            events_alerter::AlertList list;
            list.push_back(std::make_unique<events_alerter::MsgStr>("a@x", "first\nline"));
            list.push_back(std::make_unique<events_alerter::MsgStr>("Tally@X", "to itself"));
            list.push_back(std::make_unique<events_alerter::MsgStr>("b@x", "second"));
            return list;
          },
      .cycleDone = {},
  };
  testing::internal::CaptureStdout();
  reminderLoop(ans, clock, "tally@x");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "alerter works\n[{a@x first\nline} {Tally@X to itself} {b@x second}]\n"
            "{a@x first\nline}\nreminder for Tally@X skipped: that is this robot's own address\n"
            "{b@x second}\n");
  commandMsg first = ans.take();
  EXPECT_EQ(first.remote, "a@x");
  EXPECT_EQ(first.message, "first\nline");
  EXPECT_EQ(ans.take().remote, "b@x");
}

// One cycle of the loop over the real builder and a database in memory: every line, in order.
TEST_F(ReminderLoop, IdleAndBusyCyclesPrintTheirWholeLineSequence) {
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
    events_alerter::allResult tasks;
    std::string want;
  } cases[] = {
      {"idle", {}, query + "allResult(nil), <nil>\nalerter works\n[]\n"},
      {"busy",
       {{"2024-03-05 09:07", "7", "42", "Отчёт", "3,5"}},
       query +
           "allResult{row{\"2024-03-05 09:07\", \"7\", \"42\", \"Отчёт\", \"3,5\"}}, <nil>\n"
           "[2024-03-05 09:07 7 42 Отчёт 3,5]\nthree@example.org\n"
           "[{three@example.org " + reminderText + "}]\n"
           "alerter works\n[{three@example.org " + reminderText + "}]\n"
           "{three@example.org " + reminderText + "}\n"},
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
    commandQueue ans(5);
    reminderClock clock{
        .now = [] { return minuteZero; },
        .sleepUntil = [](std::time_t) { return false; },
        .build = [&source](std::string_view m) { return events_alerter::BuildAlert(source, m); },
        .cycleDone = {},
    };
    testing::internal::CaptureStdout();
    reminderLoop(ans, clock, "tally@x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
  }
}
