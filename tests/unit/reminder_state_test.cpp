/*
 * Checks how the last finished reminder minute survives on disk and where reminders resume from
 * it. A minute is kept as one line, its local text followed by its instant in seconds; minuteStore
 * saves and loads it, and resumePoint turns what was loaded into a starting point, printing a line
 * when there is something to report. A save goes through a ".new" file beside the state file, so
 * the tests put obstacles at both names. The expected messages are compared in full, so a change
 * of wording in the store has to be made here too.
 */
#include "reminder_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "minute_text.h"
#include "reminder_delivery.h"
#include "temp_dir.h"

namespace {

// The instant of a text that names one (no text of a changing hour).
std::time_t localInstant(const char* text) {
  // Zeroed because strptime leaves the seconds alone for this format, and mktime would read
  // whatever was there.
  std::tm tm{};
  ::strptime(text, "%Y-%m-%d %H:%M", &tm);
  // -1 lets mktime work out whether summer time holds. With 0, "2027-06-01 12:00" would be read as
  // winter time and come out an hour late, at 11:00 UTC instead of 10:00.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// GoogleTest builds a new fixture for each test, so no state file is carried from one test to the
// next.
class ReminderState : public testing::Test {
 protected:
  // The zone is fixed because the expected texts and the clock changes in the cases hold for
  // Berlin, not for whatever zone the machine has. It must be set before the first localInstant
  // call.
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  TempDir dir{"tallybird-reminder-state"};
};

TEST_F(ReminderState, WhatIsSavedLoadsAgainPrivately) {
  minuteStore store(dir.path());
  // The result has two layers: the outer one says whether reading worked, the inner one whether a
  // minute was there.
  auto empty = store.load();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(*empty) << "no file yet is no minute, and no error";
  // On 31 October 2027 the clock goes back, so 02:30 comes twice and its text alone does not
  // settle the instant. The instant must therefore come back exactly as saved, whichever of the
  // two mktime chose.
  for (const char* text : {"2027-10-31 02:30", "2027-12-31 23:59"}) {
    doneMinute done{text, localInstant(text)};
    ASSERT_TRUE(store.save(done));
    auto loaded = store.load();
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error());
    EXPECT_EQ((*loaded)->text, text);
    EXPECT_EQ((*loaded)->instant, done.instant);
  }
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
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
    // Used by the cases that give no time of their own. The zone case needs 14:00, since its
    // resume point of 13:55 would still lie in the future at 12:00.
    std::time_t now = localInstant("2027-06-01 12:00");
  } cases[] = {
      {"a minute done before", "2027-06-01 11:55 " + std::to_string(localInstant("2027-06-01 11:55")) + "\n",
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
      // The clock was set back: resumed after it, once the clock passes it.
      {"in the future", "2027-06-01 12:30 " + std::to_string(localInstant("2027-06-01 12:30")) + "\n",
       "reminder state: " + store.path().string() +
           " names 2027-06-01 12:30, in the future; resuming after it once the clock passes it\n",
       "2027-06-01 12:30"},
      // A text of the hour the clock skips, kept with the instant of the jump.
      {"in a skipped hour", "2027-03-28 02:30 " + std::to_string(localInstant("2027-03-28 03:00")) + "\n",
       "", "2027-03-28 02:30"},
      {"no line feed", "2027-06-01 11:55 " + std::to_string(localInstant("2027-06-01 11:55")),
       "reminder state: " + store.path().string() + " is malformed; starting at the current minute\n",
       std::nullopt},
      {"a line too long", "2027-06-01 11:55 " + std::string(30, '1') + "\n",
       "reminder state: " + store.path().string() + " is malformed; starting at the current minute\n",
       std::nullopt},
      {"16 MiB without a line feed", std::string(16 << 20, '2'),
       "reminder state: " + store.path().string() + " is malformed; starting at the current minute\n",
       std::nullopt},
      // Done at 11:55 UTC, and now the zone is Berlin (UTC+2): resumed after 13:55 local.
      {"another zone", "2027-06-01 11:55 " + std::to_string(localInstant("2027-06-01 11:55") + 7200) + "\n",
       "reminder state: the time zone changed since 2027-06-01 11:55 was done; resuming after "
       "2027-06-01 13:55\n",
       "2027-06-01 13:55", localInstant("2027-06-01 14:00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is the one the store puts after its directory, so this replaces the previous case's
    // file.
    dir.write("last-reminder-minute", c.content);
    testing::internal::CaptureStdout();
    auto resume = resumePoint(store, c.now);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    // Stops at a mismatch, so that c.resume is known to hold a text when it is dereferenced below.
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
                                ": not a regular file");
  // The error names the final path, not the ".new" one: the temp file could be made, but it cannot
  // replace a directory. It must be cleaned up after that failure.
  auto replaced = store.save({"2027-06-01 12:00", 2});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "reminder state: cannot write " + store.path().string() +
                                  ": is a directory");
  EXPECT_FALSE(std::filesystem::exists(store.path().string() + ".new")) << "a temp file stayed";

  // Frees the final path, so that the directory at the temp name is the one obstacle left and the
  // error must name that.
  std::filesystem::remove(store.path());
  std::filesystem::create_directory(store.path().string() + ".new");
  auto saved = store.save({"2027-06-01 12:00", 2});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "reminder state: cannot write " + store.path().string() +
                               ".new: is a directory");
}

// Whatever stands at the state file's place that is no regular file is read no further than
// its name: a link is not followed, a FIFO does not block, a device is not read.
TEST_F(ReminderState, OnlyARegularFileIsRead) {
  minuteStore store(dir.path());
  // The content is valid, so a load that followed the link would succeed and the test would
  // notice.
  std::string good = dir.write("elsewhere", "2027-06-01 11:55 " +
                                                std::to_string(localInstant("2027-06-01 11:55")) + "\n");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"a link to a good file", [&] { std::filesystem::create_symlink(good, store.path()); },
       "too many levels of symbolic links"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", store.path()); },
       "too many levels of symbolic links"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(store.path().c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself, not its target; in the first round there is nothing to remove,
    // which is no error.
    std::filesystem::remove(store.path());
    // An ASSERT inside the lambda leaves just the lambda. If mkfifo failed, load would find no
    // file and succeed, and the check below would stop the test.
    c.make();
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "reminder state: cannot read " + store.path().string() + ": " + c.reason);
  }
}

// What another user could have put at the temp file's place is never written through: a link
// stays pointing at an untouched file, and a file made by someone else is replaced, not used.
TEST_F(ReminderState, TheTempFileIsAlwaysMadeAfresh) {
  minuteStore store(dir.path());
  std::string temp = store.path().string() + ".new";
  std::string victim = dir.write("victim", "precious\n");
  // A save that opened the temp name without care would follow this link and overwrite the victim.
  std::filesystem::create_symlink(victim, temp);
  ASSERT_TRUE(store.save({"2027-06-01 12:00", localInstant("2027-06-01 12:00")}));
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious\n");

  std::filesystem::remove(store.path());
  dir.write("last-reminder-minute.new", "");
  // Set explicitly, as the umask may have narrowed the mode at creation. A reused file would keep
  // 0666 and fail the 0600 check below.
  ASSERT_EQ(::chmod(temp.c_str(), 0666), 0);
  // A second name keeps the planted file's inode in use, so that no new file can take it.
  std::filesystem::create_hard_link(temp, dir.path() + "/planted");
  struct stat planted {};
  ASSERT_EQ(::stat(temp.c_str(), &planted), 0);
  ASSERT_TRUE(store.save({"2027-06-01 12:01", localInstant("2027-06-01 12:01")}));
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_NE(st.st_ino, planted.st_ino) << "the planted file became the state file";
  // The hard link still leads to the planted file after the save, so bytes written into it would
  // show as a size above 0.
  EXPECT_EQ(std::filesystem::file_size(dir.path() + "/planted"), 0u) << "written through";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = store.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->text, "2027-06-01 12:01");
}

// Only a directory that no one but this user can change holds the state.
TEST_F(ReminderState, ADirectoryOthersCanWriteIsRefused) {
  // Write permission for the group is enough for a refusal, as 0770 shows, and the sticky bit of
  // 01777 does not excuse it. Reading by others, as in 0755, is accepted.
  struct Case {
    mode_t mode;
    bool foreign;  // owned by another user
    std::string refusal;  // empty: taken
  } cases[] = {
      {0700, false, ""},
      {0755, false, ""},
      {0770, false, "others can write to it"},
      {01777, false, "others can write to it"},
      {0700, true, "it belongs to another user"},
  };
  for (const Case& c : cases) {
    // The mode shows up in decimal in a failure trace: 0700 reads 448 and 0755 reads 493.
    SCOPED_TRACE(std::to_string(c.mode) + (c.foreign ? " foreign" : ""));
    TempDir state("tallybird-state-dir");
    ASSERT_EQ(::chmod(state.path().c_str(), c.mode), 0);
    std::string path = state.path();
    // Root can give the directory away; anyone else finds one that is not theirs at "/".
    if (c.foreign && ::geteuid() == 0) {
      // The mode stays 0700, so the owner alone is the reason for the refusal.
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    } else if (c.foreign) {
      path = "/";
    }
    auto fit = minuteStore(path).checkDirectory();
    if (c.refusal.empty()) {
      EXPECT_TRUE(fit) << fit.error();
    } else {
      ASSERT_FALSE(fit);
      EXPECT_EQ(fit.error(), "reminder state: refusing " + path + ": " + c.refusal);
    }
  }
  // A directory that is not there gets "cannot use" with the system's reason, not "refusing".
  auto missing = minuteStore(dir.path() + "/gone").checkDirectory();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "reminder state: cannot use " + dir.path() + "/gone: no such file or directory");
}

TEST_F(ReminderState, AMissingDirectoryCannotBeWritten) {
  minuteStore store(dir.path() + "/gone");
  // Saving does not create the directory, and the error names the temp file because making it is
  // the step that fails.
  auto saved = store.save({"2027-06-01 12:00", 2});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "reminder state: cannot write " + dir.path() +
                               "/gone/last-reminder-minute.new: no such file or directory");
}

TEST_F(ReminderState, TheStateDirectoryComesFromTheEnvironment) {
  // The program's own variable wins over STATE_DIRECTORY, which systemd may fill with several
  // paths joined by colons; the first of them is taken. Empty counts as unset.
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
    // Both variables are set or cleared in each round, so no value lingers from the case before.
    c.ours ? ::setenv("TALLYBIRD_STATE_DIRECTORY", c.ours, 1) : ::unsetenv("TALLYBIRD_STATE_DIRECTORY");
    c.systemds ? ::setenv("STATE_DIRECTORY", c.systemds, 1) : ::unsetenv("STATE_DIRECTORY");
    // The directories named in the cases need not exist, since just the resulting path is
    // compared.
    auto store = minuteStore::FromEnvironment();
    ASSERT_EQ(store.has_value(), c.want.has_value());
    if (store) {
      EXPECT_EQ(store->path(), *c.want);
    }
  }
  ::unsetenv("TALLYBIRD_STATE_DIRECTORY");
  ::unsetenv("STATE_DIRECTORY");
}

}  // namespace
