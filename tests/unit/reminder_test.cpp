#include "reminder.h"

#include <gtest/gtest.h>

#include <map>

#include "temp_dir.h"

#include "minute_text.h"
#include "reminder_delivery.h"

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
  std::vector<std::time_t> examinedAt;
  wall::time_point failUntil;  // every task query fails before this
  std::map<int, wall::duration> cycleCost;  // examination number -> time it takes
  std::map<int, wall::duration> jumpAfter;  // examination number -> clock change after it
  std::map<std::string, int> failuresLeft;  // minute -> task queries still to fail
  std::function<events_alerter::AlertList(std::string_view)> reminders;  // none when empty
  std::vector<std::string> events;  // "deliver M: N", "done M", in order
  std::vector<std::time_t> doneAt;  // the instant of each "done"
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
              examinedAt.push_back(wall::to_time_t(sleepClock));
              if (sleepClock < failUntil) return std::unexpected(os::Error("invalid connection"));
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
        .markDone =
            [this](const doneMinute& done) {
              events.push_back("done " + done.text);
              doneAt.push_back(done.instant);
            },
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

std::string minuteAt(std::time_t t) { return minuteText(t); }

// The instant of a UTC text.
std::time_t utc(const char* text) {
  std::tm tm{};
  ::strptime(text, "%Y-%m-%d %H:%M", &tm);
  return ::timegm(&tm);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at) ++n;
  return n;
}

std::vector<std::string> doneEvents(const std::vector<std::string>& minutes) {
  std::vector<std::string> out;
  for (const std::string& m : minutes) out.push_back("done " + m);
  return out;
}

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

// Kept at once, so that a run that never gets the current minute done leaves it to the next.
TEST_F(ReminderLoop, AFreshStartKeepsTheMinuteBeforeAsDone) {
  FakeWorld world;
  world.sleepsLeft = 0;
  world.run();
  ASSERT_EQ(world.events, doneEvents(minutes({-1, 0})));
  EXPECT_EQ(world.doneAt, (std::vector<std::time_t>{minuteZero - 60, minuteZero}));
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
    EXPECT_EQ(count(world.output, "reminders skipped"), 1u) << world.output;
    EXPECT_NE(world.output.find(line), std::string::npos) << world.output;
    // The first minute done after them covers the dropped ones: a restart does not report them.
    ASSERT_GE(world.events.size(), 3u);
    EXPECT_EQ(world.events[2], "done " + minutes({180 - bound + 1})[0]);
  }
}

// An outage longer than the bound drops a minute a minute; they are told as the one run they
// are, once the database is back: "1 minute" when it is one.
TEST_F(ReminderLoop, AnOutageTellsItsDroppedMinutesAsOneRun) {
  struct Case {
    int outage;  // minutes from minute 0 on in which every task query fails
    int bound;
    std::string line;
  } cases[] = {
      {90, 60, "reminders skipped for 31 minutes from " + minutes({0})[0] + " to " +
                   minutes({30})[0] + "\n"},
      {3, 3, "reminders skipped for 1 minute from " + minutes({0})[0] + " to " + minutes({0})[0] +
                 "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outage);
    FakeWorld world;
    world.failUntil = at(minuteZero + 60 * c.outage);
    world.sleepsLeft = c.outage + 2;
    world.run({.catchUpMinutes = c.bound, .resumeAfter = std::nullopt, .self = "tally@x"});
    EXPECT_EQ(count(world.output, "reminders skipped"), 1u) << world.output;
    EXPECT_NE(world.output.find(c.line), std::string::npos) << world.output;
    // The minutes of the bound are done once the database is back; the dropped ones never.
    std::vector<std::string> want = minutes({-1});
    for (int m = c.outage - c.bound + 1; m <= c.outage + 2; ++m) want.push_back(minutes({m})[0]);
    EXPECT_EQ(world.events, doneEvents(want));
  }
}

TEST_F(ReminderLoop, AClockSteppedBackNeverRepeatsAMinute) {
  FakeWorld world;
  world.jumpAfter[2] = -5min;
  world.sleepsLeft = 8;  // two minutes, then six boundaries until minute 3 begins
  world.run();
  // After minute 2 the clock reads minute -3; the loop waits until minute 3 begins.
  EXPECT_EQ(world.examined, minutes({0, 1, 2, 3}));
  // The waiting is healthy: every wake-up ends a cycle, as the watchdog must hear.
  EXPECT_EQ(world.cyclesDone, world.sleeps + 1);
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
   // Texts a jump skips count against no bound, not even one that keeps no other minute.
   for (int bound : {60, 1, 0}) {
    SCOPED_TRACE(std::string(c.zone) + " at " + c.transition + " UTC, bound " + std::to_string(bound));
    std::time_t change = utc(c.transition);
    zone(c.zone);
    FakeWorld world;
    world.sleepClock = at(change - 30 * 60);
    world.sleepsLeft = 120;
    world.run({.catchUpMinutes = bound, .resumeAfter = std::nullopt, .self = "tally@x"});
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
}

// The database refuses from 02:57:30 CEST, just before the clocks fall back, for three
// minutes: 02:58 is tried at 02:58 and 02:59 CEST, again at the next boundary, 02:00 CET, and
// done then, with 02:59 after it; the repeated texts are not examined again.
TEST_F(ReminderLoop, AMinuteHeldBackAsTheClockFallsBackIsTriedAtTheNextBoundary) {
  zone("Europe/Berlin");
  FakeWorld world;
  world.sleepClock = at(utc("2027-10-31 00:57") + 30);
  world.failUntil = at(utc("2027-10-31 01:00"));
  world.sleepsLeft = 64;  // to 03:01 CET
  world.run({.catchUpMinutes = 60,
             .resumeAfter = doneMinute{"2027-10-31 02:57", utc("2027-10-31 00:57")},
             .self = "tally@x"});
  EXPECT_EQ(world.examined,
            (std::vector<std::string>{"2027-10-31 02:58", "2027-10-31 02:58", "2027-10-31 02:58",
                                      "2027-10-31 02:59", "2027-10-31 03:00", "2027-10-31 03:01"}));
  EXPECT_EQ(world.examinedAt[2], utc("2027-10-31 01:00")) << "tried at the next boundary";
  EXPECT_EQ(world.output.find("reminders skipped"), std::string::npos) << world.output;
  // What was kept names each minute by the instant its minute started on the clock.
  EXPECT_EQ(world.doneAt[0], utc("2027-10-31 00:58"));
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
  EXPECT_EQ(count(world.output, held), 3u) << world.output;
  // The minute's own lines come on each attempt: "alerter works" and an empty list.
  EXPECT_NE(world.output.find("alerter works\n[]\n" + held), std::string::npos) << world.output;
  EXPECT_EQ(world.events, doneEvents(minutes({-1, 0, 1, 2, 3, 4, 5})));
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
  EXPECT_EQ(world.events, (std::vector<std::string>{"done " + minutes({-1})[0],
                                                    "deliver first " + m0 + ": 2", "done " + m0,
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
    world.run({.catchUpMinutes = 60,
               .resumeAfter = doneMinute{last, minuteZero - 60 * c.lastDoneAgo},
               .self = "tally@x"});
    EXPECT_EQ(world.examined, c.want);
  }
}

// Killed in either pass of a repeated hour and started again two minutes later: the kept
// minute names the instant the clock had, so the next run goes on where the last one stopped,
// with no line about the future or another zone.
TEST_F(ReminderLoop, ARestartInARepeatedHourGoesOnWhereItStopped) {
  struct Case {
    const char* zone;
    const char* start;  // UTC, in the repeated hour
  } cases[] = {
      {"Europe/Berlin", "2027-10-31 00:30"},        // 02:30 CEST, the first pass
      {"Europe/Berlin", "2027-10-31 01:10"},        // 02:10 CET, the second
      {"Australia/Lord_Howe", "2027-04-03 14:35"},  // 01:35 +11, the first pass
      {"Australia/Lord_Howe", "2027-04-03 15:05"},  // 01:35 +10:30, the second
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " from " + c.start + " UTC");
    zone(c.zone);
    TempDir dir("tallybird-reminder-restart");
    minuteStore store(dir.path());
    auto keep = [&store](const doneMinute& done) { ASSERT_TRUE(store.save(done)); };
    FakeWorld first;
    first.sleepClock = at(utc(c.start) + 30);
    first.sleepsLeft = 2;
    reminderWorld world = first.world();
    world.markDone = keep;
    testing::internal::CaptureStdout();
    reminderLoop(world, {.catchUpMinutes = 60, .resumeAfter = std::nullopt, .self = "tally@x"});
    testing::internal::GetCapturedStdout();

    FakeWorld second;
    second.sleepClock = first.sleepClock + 2min;
    second.sleepsLeft = 1;
    world = second.world();
    world.markDone = keep;
    testing::internal::CaptureStdout();
    auto resume = resumePoint(store, wall::to_time_t(second.sleepClock));
    reminderLoop(world, {.catchUpMinutes = 60, .resumeAfter = resume, .self = "tally@x"});
    std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines.find("reminder state"), std::string::npos) << lines;
    std::vector<std::string> all = first.examined;
    all.insert(all.end(), second.examined.begin(), second.examined.end());
    ASSERT_EQ(all.size(), 6u);  // three minutes each
    for (std::size_t i = 1; i < all.size(); ++i) {
      EXPECT_EQ(all[i], nextMinuteText(all[i - 1])) << "after " << all[i - 1];
    }
  }
}

// Kept by a run before the clock was set back: nothing after it has come yet, so the next run
// waits for the clock to pass it rather than sending its minutes again.
TEST_F(ReminderLoop, AKeptMinuteInTheFutureIsWaitedFor) {
  FakeWorld world;
  world.sleepsLeft = 8;
  world.run({.catchUpMinutes = 60, .resumeAfter = doneMinute{minutes({5})[0], minuteZero + 300},
             .self = "tally@x"});
  EXPECT_EQ(world.examined, minutes({6, 7, 8}));
  EXPECT_EQ(world.events, doneEvents(minutes({6, 7, 8})));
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
