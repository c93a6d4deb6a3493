#include "reminder_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "minute_text.h"
#include "reminder.h"
#include "temp_dir.h"

namespace {

class ReminderState : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  TempDir dir{"tallybird-reminder-state"};
};

TEST_F(ReminderState, WhatIsSavedLoadsAgainPrivately) {
  minuteStore store(dir.path());
  auto empty = store.load();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(*empty) << "no file yet is no minute, and no error";
  for (const char* text : {"2027-10-31 02:30", "2027-12-31 23:59"}) {
    doneMinute done{text, instantOf(text)};
    ASSERT_TRUE(store.save(done));
    auto loaded = store.load();
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error());
    EXPECT_EQ((*loaded)->text, text);
    EXPECT_EQ((*loaded)->instant, done.instant);
  }
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(store.path().string() + ".new")) << "a temp file stayed";
}

TEST_F(ReminderState, ProblemsAreOneLineEachAndStartAtTheCurrentMinute) {
  minuteStore store(dir.path());
  struct Case {
    const char* name;
    std::string content;  // the file's bytes
    std::string line;     // printed; empty: none
    std::optional<std::string> resume;
    std::time_t now = instantOf("2027-06-01 12:00");
  } cases[] = {
      {"a minute done before", "2027-06-01 11:55 " + std::to_string(instantOf("2027-06-01 11:55")) + "\n",
       "", "2027-06-01 11:55"},
      {"garbage", "yesterday\n", "reminder state: " + store.path().string() +
                                     " is malformed; starting at the current minute\n",
       std::nullopt},
      {"no such minute", "2027-02-30 11:55 1\n", "reminder state: " + store.path().string() +
                                                    " is malformed; starting at the current minute\n",
       std::nullopt},
      {"no instant", "2027-06-01 11:55 \n", "reminder state: " + store.path().string() +
                                                " is malformed; starting at the current minute\n",
       std::nullopt},
      {"cut short", "2027-06-01 11:5", "reminder state: " + store.path().string() +
                                           " is malformed; starting at the current minute\n",
       std::nullopt},
      {"in the future", "2027-06-01 12:30 " + std::to_string(instantOf("2027-06-01 12:30")) + "\n",
       "reminder state: " + store.path().string() +
           " names 2027-06-01 12:30, in the future; starting at the current minute\n",
       std::nullopt},
      // Done at 11:55 UTC, and now the zone is Berlin (UTC+2): resumed after 13:55 local.
      {"another zone", "2027-06-01 11:55 " + std::to_string(instantOf("2027-06-01 11:55") + 7200) + "\n",
       "reminder state: the time zone changed since 2027-06-01 11:55 was done; resuming after "
       "2027-06-01 13:55\n",
       "2027-06-01 13:55", instantOf("2027-06-01 14:00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("last-reminder-minute", c.content);
    testing::internal::CaptureStdout();
    auto resume = resumePoint(store, c.now);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    ASSERT_EQ(resume.has_value(), c.resume.has_value());
    if (resume) {
      EXPECT_EQ(resume->text, *c.resume);
    }
  }
}

// Directories in the way fail for root too, where modes would not.
TEST_F(ReminderState, AFileThatCannotBeReadOrWrittenIsOneLine) {
  minuteStore store(dir.path());
  std::filesystem::create_directory(store.path());
  auto loaded = store.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "reminder state: cannot read " + store.path().string() +
                                ": is a directory");
  auto replaced = store.save({"2027-06-01 12:00", 2});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "reminder state: cannot write " + store.path().string() +
                                  ": is a directory");
  EXPECT_FALSE(std::filesystem::exists(store.path().string() + ".new")) << "a temp file stayed";

  std::filesystem::remove(store.path());
  std::filesystem::create_directory(store.path().string() + ".new");
  auto saved = store.save({"2027-06-01 12:00", 2});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "reminder state: cannot write " + store.path().string() +
                               ".new: is a directory");
}

TEST_F(ReminderState, AMissingDirectoryCannotBeWritten) {
  minuteStore store(dir.path() + "/gone");
  auto saved = store.save({"2027-06-01 12:00", 2});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "reminder state: cannot write " + dir.path() +
                               "/gone/last-reminder-minute.new: no such file or directory");
}

TEST_F(ReminderState, TheStateDirectoryComesFromTheEnvironment) {
  struct Case {
    const char* ours;
    const char* systemds;
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"/var/lib/mine", "/var/lib/tallybird", "/var/lib/mine/last-reminder-minute"},
      {nullptr, "/var/lib/tallybird:/var/lib/other", "/var/lib/tallybird/last-reminder-minute"},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    c.ours ? ::setenv("TALLYBIRD_STATE_DIRECTORY", c.ours, 1) : ::unsetenv("TALLYBIRD_STATE_DIRECTORY");
    c.systemds ? ::setenv("STATE_DIRECTORY", c.systemds, 1) : ::unsetenv("STATE_DIRECTORY");
    auto store = minuteStore::FromEnvironment();
    ASSERT_EQ(store.has_value(), c.want.has_value());
    if (store) {
      EXPECT_EQ(store->path(), *c.want);
    }
  }
  ::unsetenv("TALLYBIRD_STATE_DIRECTORY");
  ::unsetenv("STATE_DIRECTORY");
}

TEST(MinuteText, CalendarStepsAndValidity) {
  EXPECT_EQ(nextMinuteText("2027-12-31 23:59"), "2028-01-01 00:00");
  EXPECT_EQ(nextMinuteText("2028-02-28 23:59"), "2028-02-29 00:00");
  EXPECT_EQ(previousMinuteText("2027-03-01 00:00"), "2027-02-28 23:59");
  EXPECT_EQ(minutesBetween("2027-03-28 01:59", "2027-03-28 03:00"), 61);
  for (const char* good : {"2027-03-28 02:30", "2028-02-29 12:00"}) EXPECT_TRUE(isMinuteText(good)) << good;
  for (const char* bad : {"2027-02-29 12:00", "2027-13-01 00:00", "2027-01-01 24:00",
                          "2027-01-01 12:00:00", "2027-1-01 12:00", " 2027-01-01 12:0"}) {
    EXPECT_FALSE(isMinuteText(bad)) << bad;
  }
}

}  // namespace
