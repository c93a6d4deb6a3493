#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include "temp_dir.h"
#include "works/works.h"

namespace {

std::string got(const works::Result& result) {
  return result ? "result \"" + *result + "\"" : "error \"" + result.error().text() + "\"";
}

// Sets PATH for one test and puts the old value back.
class PathOverride {
 public:
  explicit PathOverride(const char* value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    value ? ::setenv("PATH", value, 1) : ::unsetenv("PATH");
  }
  ~PathOverride() { old_ ? ::setenv("PATH", old_->c_str(), 1) : ::unsetenv("PATH"); }

 private:
  std::optional<std::string> old_;
};

// A directory holding a stand-in "uname" script, removed at the end of the test.
class FakeUname {
 public:
  explicit FakeUname(const std::string& script) {
    std::string path = dir_.write("uname", "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"tallybird-uname"};
};

}  // namespace

TEST(Echo, EachArgumentFollowedByOneSpace) {
  struct Case {
    std::vector<std::string> param;
    std::string want;
  } cases[] = {{{}, ""}, {{"a", "b"}, "a b "}, {{"", "a"}, " a "}, {{"Привет"}, "Привет "}};
  for (const Case& c : cases) EXPECT_EQ(got(works::Echo(c.param)), got(c.want));
}

TEST(Wait, IgnoresArgumentsAndAnswersAfterThePause) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> param{"5"};
  EXPECT_EQ(got(works::Wait(param, std::chrono::milliseconds(50))), got("worker sleep 10s"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(WorksTable, NamesTheThreeCommandsExactly) {
  works::Table table = works::Works();
  EXPECT_EQ(table.size(), 3u);
  for (const char* name : {"uname", "wait", "echo"}) EXPECT_TRUE(table.contains(name)) << name;
  EXPECT_FALSE(table.contains("Echo"));
}

TEST(WorksTable, OnlyEchoAnswersAtOnce) {
  // What answers at once may run on the chat reader's thread; a sleep or a child there would
  // stall it.
  works::Table table = works::Works();
  for (const char* slow : {"uname", "wait"}) EXPECT_FALSE(table.at(slow).answersAtOnce) << slow;
  EXPECT_TRUE(table.at("echo").answersAtOnce);
}

TEST(Uname, KernelNameFromTheSystemProgram) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  std::vector<std::string> param{"-s"};
  EXPECT_EQ(got(works::Uname(param)), got(std::string(names.sysname) + "\n"));

  std::vector<std::string> bad{"--no-such-option"};
  EXPECT_EQ(got(works::Uname(bad)), got(std::unexpected(os::Error("exit status 1"))));
}

TEST(Uname, NotFoundWithoutASearchPath) {
  const auto notFound = got(std::unexpected(
      os::Error("exec: \"uname\": executable file not found in $PATH")));
  for (const char* path : {static_cast<const char*>(nullptr), "", "/nonexistent"}) {
    PathOverride override(path);
    EXPECT_EQ(got(works::Uname({})), notFound) << (path ? path : "unset");
  }
}

TEST(Uname, TheWorkingDirectoryNeverSuppliesTheProgram) {
  // A stand-in in the working directory and in a directory below it: reachable only through
  // empty or relative PATH entries.
  FakeUname fake("echo planted");
  std::filesystem::create_directory(fake.dir() + "/bin");
  std::filesystem::copy_file(fake.dir() + "/uname", fake.dir() + "/bin/uname");
  const auto oldDir = std::filesystem::current_path();
  std::filesystem::current_path(fake.dir());
  const auto notFound = got(std::unexpected(
      os::Error("exec: \"uname\": executable file not found in $PATH")));
  for (const char* path : {":", ".", "bin", "./bin", "/nonexistent::", "/nonexistent:bin"}) {
    PathOverride override(path);
    EXPECT_EQ(got(works::Uname({})), notFound) << path;
  }
  std::filesystem::current_path(oldDir);
}

TEST(Uname, TheChildIsNamedUnameAndInheritsNoDescriptor) {
  // The usage text names the program by its argv[0].
  std::vector<std::string> help{"--help"};
  works::Result usage = works::Uname(help);
  ASSERT_TRUE(usage) << usage.error().text();
  EXPECT_TRUE(usage->starts_with("Usage: uname ")) << *usage;

  // A descriptor left open across exec, as a library's socket may be.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int inherited = 42;
  ASSERT_EQ(::dup2(fds[0], inherited), inherited);
  FakeUname fake("test -e /proc/self/fd/42 && echo open || echo closed");
  {
    PathOverride override(fake.dir().c_str());
    EXPECT_EQ(got(works::Uname({})), got("closed\n"));
  }
  for (int fd : {fds[0], fds[1], inherited}) ::close(fd);
}

TEST(Uname, ChildRunsWithoutShellAndReportsHowItEnded) {
  struct Case {
    std::string script;
    std::vector<std::string> param;
    works::Result want;
  } cases[] = {
      // Arguments arrive literally, one each; stdin is empty; stderr is not captured.
      {"cat; echo noise >&2; printf '%s\\n' \"$@\"", {";id", "$(id)", "*", ""},
       ";id\n$(id)\n*\n\n"},
      {"exit 3", {}, std::unexpected(os::Error("exit status 3"))},
      {"kill -KILL $$", {}, std::unexpected(os::Error("signal: killed"))},
      // The caller blocks SIGINT; the child must not inherit that.
      {"kill -INT $$; sleep 1", {}, std::unexpected(os::Error("signal: interrupt"))},
  };
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  for (const Case& c : cases) {
    FakeUname fake(c.script);
    PathOverride override(fake.dir().c_str());
    EXPECT_EQ(got(works::Uname(c.param)), got(c.want)) << c.script;
  }
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}
