/*
 * Tests how command-line arguments are laid over configured settings to give the chat options.
 * Most tests call readCommandLine(), which returns either the options or the text to print, so
 * errors can be compared without ending the process. commandLine() writes that text and exits, and
 * is therefore run in death tests when it is to fail. Argv supplies writable argument memory,
 * since passwords are overwritten in place.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A writable argv like the one the kernel hands to main: the strings back to back, each
// ending in NUL, so a test can check every byte of the argument memory after the call.
class Argv {
 public:
  Argv(std::initializer_list<std::string> args) : Argv(std::vector<std::string>(args)) {}
  // The program name "tb", then `args`.
  static std::vector<std::string> after(const std::vector<std::string>& args) {
    std::vector<std::string> all{"tb"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // Offsets are collected first and turned into pointers only once memory_ is complete, because
  // appending may move its buffer. For {"tb", "-h"} the offsets are 0 and 3 and the memory is 6
  // bytes long.
  explicit Argv(const std::vector<std::string>& args) {
    std::vector<std::size_t> starts;
    for (const std::string& arg : args) {
      starts.push_back(memory_.size());
      memory_ += arg;
      memory_ += '\0';
    }
    for (std::size_t start : starts) pointers_.push_back(memory_.data() + start);
    // The list ends in a null pointer, as main's argv does; argc() subtracts it again.
    pointers_.push_back(nullptr);
  }
  Argv(const Argv&) = delete;  // the pointers point into memory_
  Argv& operator=(const Argv&) = delete;

  int argc() const { return static_cast<int>(pointers_.size()) - 1; }
  char** argv() { return pointers_.data(); }
  const std::string& memory() const { return memory_; }

 private:
  std::string memory_;
  std::vector<char*> pointers_;
};

// The argument memory is gone when this returns, so the result must hold its own copies of the
// texts. Tests that look at the memory afterwards build an Argv themselves.
std::expected<chatOptions, usageExit> read(const cfgStruct& cfg,
                                           std::initializer_list<std::string> args) {
  Argv argv(args);
  return readCommandLine(cfg, argv.argc(), argv.argv());
}

const cfgStruct emptyCfg{};

// The usage when nothing is configured: status alone shows a default, since empty strings and
// false are not displayed. The tests compare it byte for byte, including the bare tab line of
// -status-msg, which has no description.
const std::string emptyUsage =
    "usage: example [options]\n"
    "  -debug\n"
    "    \tdebug output\n"
    "  -notls\n"
    "    \tNo TLS\n"
    "  -password string\n"
    "    \tpassword\n"
    "  -server string\n"
    "    \tserver\n"
    "  -session\n"
    "    \tuse server session\n"
    "  -status string\n"
    "    \tstatus (default \"xa\")\n"
    "  -status-msg string\n"
    "    \t\n"
    "  -username string\n"
    "    \tusername\n";

}  // namespace

TEST(CommandLine, DefaultsComeFromTheSettings) {
  auto got = read(cfgStruct{.srv = "h:5223", .usr = "bot@h", .pwd = "pw", .notls = true}, {"tb"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->server, "h:5223");
  EXPECT_EQ(got->username, "bot@h");
  EXPECT_EQ(got->password, "pw");
  EXPECT_EQ(got->status, "xa");
  EXPECT_EQ(got->statusMsg, "");
  EXPECT_TRUE(got->notls);
  EXPECT_FALSE(got->debug);
  EXPECT_FALSE(got->session);
}

// Mixes the accepted forms: one or two dashes, and a value after "=" or as the next argument.
// "-notls=F" turns off what the settings turned on, and of the two servers the last wins. As
// "-debug" is consumed as the password, debug stays false.
TEST(CommandLine, OptionsOverrideTheSettings) {
  auto got = read(cfgStruct{.srv = "h", .usr = "bot@h", .pwd = "pw", .notls = true},
                  {"tb", "--server=o:1", "-username", "me@o", "-password", "-debug", "-notls=F",
                   "-session", "-status", "dnd", "-status-msg", "busy <&>", "-server", "last"});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->server, "last");
  EXPECT_EQ(got->username, "me@o");
  EXPECT_EQ(got->password, "-debug");  // taken whatever it looks like
  EXPECT_EQ(got->status, "dnd");
  EXPECT_EQ(got->statusMsg, "busy <&>");
  EXPECT_FALSE(got->notls);
  EXPECT_FALSE(got->debug);
  EXPECT_TRUE(got->session);
}

// A boolean option takes a value only after "=". Here "-notls" alone means true, and "false" is
// the first argument that is no option, so "-debug" behind it is not read.
TEST(CommandLine, NotlsFalseDebugEndsAtTheWordFalse) {
  auto got = read(emptyCfg, {"tb", "-notls", "false", "-debug"});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_TRUE(got->notls);
  EXPECT_FALSE(got->debug);
}

TEST(CommandLine, ServerTakesTheNextArgumentWhateverItIs) {
  auto got = read(emptyCfg, {"tb", "-server", "-debug"});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->server, "-debug");
  EXPECT_FALSE(got->debug);
}

// "-nope" is undefined and would be an error if it were still processed, so a successful result
// shows that reading stopped at the end word. "-session" comes before it and counts.
TEST(CommandLine, EndOfOptionProcessing) {
  for (const char* end : {"--", "-", "", "word"}) {
    auto got = read(emptyCfg, {"tb", "-session", end, "-debug", "-nope"});
    ASSERT_TRUE(got.has_value()) << '"' << end << "\": " << got.error().text;
    EXPECT_TRUE(got->session) << '"' << end << '"';
    EXPECT_FALSE(got->debug) << '"' << end << '"';
  }
}

// Error lines name the option with one dash even when two were typed, as with "--bogus=1". Help
// has no line of its own, only the usage, and ends the reading at once: the "-bogus" after "-h" is
// not reported.
TEST(CommandLine, ErrorsGiveTheirLineThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus\n"},
      {{"-Debug"}, "flag provided but not defined: -Debug\n"},
      {{"---debug"}, "bad flag syntax: ---debug\n"},
      {{"-=debug"}, "bad flag syntax: -=debug\n"},
      {{"-server"}, "flag needs an argument: -server\n"},
      {{"-debug", "--status-msg"}, "flag needs an argument: -status-msg\n"},
      {{"-debug=maybe"},
       "invalid boolean value \"maybe\" for -debug: parse bool: parsing \"maybe\": invalid syntax\n"},
      {{"-notls=yes"},
       "invalid boolean value \"yes\" for -notls: parse bool: parsing \"yes\": invalid syntax\n"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--h"}, ""},
      {{"--help"}, ""},
      {{"-debug", "-h", "-bogus"}, ""},
  };
  for (const Case& c : cases) {
    Argv argv(Argv::after(c.args));
    auto got = readCommandLine(emptyCfg, argv.argc(), argv.argv());
    ASSERT_FALSE(got.has_value()) << c.args[0];
    EXPECT_EQ(got.error().text, c.line + emptyUsage) << c.args[0];
  }
}

// The usage shows configured values as defaults, with quotes inside them escaped. The password is
// configured too, but its value must not appear.
TEST(CommandLine, UsageShowsConfiguredServerUserAndNotls) {
  cfgStruct cfg{.srv = "chat.example:5223", .usr = "bot@\"x\"", .pwd = "pw", .notls = true};
  auto got = read(cfg, {"tb", "-h"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text,
            "usage: example [options]\n"
            "  -debug\n"
            "    \tdebug output\n"
            "  -notls\n"
            "    \tNo TLS (default true)\n"
            "  -password string\n"
            "    \tpassword\n"
            "  -server string\n"
            "    \tserver (default \"chat.example:5223\")\n"
            "  -session\n"
            "    \tuse server session\n"
            "  -status string\n"
            "    \tstatus (default \"xa\")\n"
            "  -status-msg string\n"
            "    \t\n"
            "  -username string\n"
            "    \tusername (default \"bot@\\\"x\\\"\")\n");
}

// User name and password must both be given or both be empty, judged after the options have
// replaced the settings. So "-password=" makes a complete configured account fail, while emptying
// both is accepted again.
TEST(CommandLine, AccountMustBeWholeOrAbsent) {
  struct Case {
    cfgStruct cfg;
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{}, {}, true},
      {{}, {"-debug"}, true},
      {{}, {"-username", "bot@h"}, false},
      {{}, {"-password", "pw"}, false},
      {{.srv = {}, .usr = "bot@h", .pwd = {}, .notls = false}, {}, false},
      {{.srv = {}, .usr = "bot@h", .pwd = {}, .notls = false}, {"-password", "pw"}, true},
      {{.srv = {}, .usr = {}, .pwd = "pw", .notls = false}, {"-username=bot@h"}, true},
      {{.srv = {}, .usr = "bot@h", .pwd = "pw", .notls = false}, {"-password="}, false},
      {{.srv = {}, .usr = "bot@h", .pwd = "pw", .notls = false}, {"-username=", "-password="}, true},
  };
  for (const Case& c : cases) {
    Argv argv(Argv::after(c.args));
    auto got = readCommandLine(c.cfg, argv.argc(), argv.argv());
    std::string what = "usr=" + c.cfg.usr + " pwd=" + c.cfg.pwd;
    for (const std::string& arg : c.args) what += " " + arg;
    ASSERT_EQ(got.has_value(), c.ok) << what;
    if (!c.ok) {
      // Taken from a help call with the same settings, because a configured user name appears in
      // the usage and emptyUsage would not match.
      std::string usage = read(c.cfg, {"tb", "-h"}).error().text;
      EXPECT_EQ(got.error().text, usage) << "no error line: " << what;
    }
  }
}

// Wiping replaces each byte of a password by an x and leaves the lengths alone: SECRET becomes
// xxxxxx and S2 becomes xx. Both are wiped although only the last is used, and the result still
// holds "S2", so it is copied before the wipe.
TEST(CommandLine, PasswordIsWipedFromTheArgumentMemory) {
  Argv argv{"tb", "-password", "SECRET", "-username", "bot@h", "--password=S2", "-status", "x"};
  std::string before = argv.memory();
  auto got = readCommandLine(emptyCfg, argv.argc(), argv.argv());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->password, "S2");
  EXPECT_EQ(got->username, "bot@h");
  // The length is passed because the text contains NULs; without it the string would end after
  // "tb".
  std::string want("tb\0-password\0xxxxxx\0-username\0bot@h\0--password=xx\0-status\0x\0", before.size());
  EXPECT_EQ(argv.memory(), want);
}

// After -server has taken "-password" as its value, "SECRET" is a plain word and ends the options.
// Nothing was read as a password, so the memory must stay as it was and the configured one is
// used.
TEST(CommandLine, OnlyPasswordValuesAreWiped) {
  // "-password" here is the server's value, and what follows it is past the options.
  Argv argv{"tb", "-server", "-password", "SECRET", "-password", "P"};
  std::string before = argv.memory();
  auto got = readCommandLine(cfgStruct{.srv = {}, .usr = "u@h", .pwd = "pw", .notls = false},
                             argv.argc(), argv.argv());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->server, "-password");
  EXPECT_EQ(got->password, "pw");
  EXPECT_EQ(argv.memory(), before);
}

TEST(CommandLine, PasswordIsWipedWhenTheCommandLineFails) {
  Argv argv{"tb", "-password=SECRET", "-bogus"};
  auto got = readCommandLine(emptyCfg, argv.argc(), argv.argv());
  ASSERT_FALSE(got.has_value());
  // 27 bytes: 3 for "tb", 17 for the password argument and 7 for "-bogus", each with its NUL.
  EXPECT_EQ(argv.memory(), std::string("tb\0-password=xxxxxx\0-bogus\0", 27));
}

// With argc 0 there is not even a program name, so nothing before the null pointer may be assumed.
TEST(CommandLine, NoArgumentsAtAll) {
  char* argv[] = {nullptr};
  auto got = readCommandLine(emptyCfg, 0, argv);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, "xa");
}

// EXPECT_EXIT runs the call in a child process and matches its standard error against the pattern.
// The leading ^ requires the error line to come first; what follows the matched part is not
// compared here.
TEST(CommandLineDeathTest, ErrorWritesUsageAndExitsWithStatus2) {
  Argv argv{"tb", "-bogus"};
  EXPECT_EXIT(commandLine(emptyCfg, argv.argc(), argv.argv()), testing::ExitedWithCode(2),
              "^flag provided but not defined: -bogus\nusage: example \\[options\\]\n  -debug\n");
}

TEST(CommandLineDeathTest, HelpWritesOnlyTheUsageAndExitsWithStatus2) {
  Argv argv{"tb", "--help"};
  EXPECT_EXIT(commandLine(emptyCfg, argv.argc(), argv.argv()), testing::ExitedWithCode(2),
              "^usage: example \\[options\\]\n  -debug\n");
}

// The usage must come first, as an incomplete account gets no error line.
TEST(CommandLineDeathTest, OnlyAUserNameExitsWithStatus2) {
  Argv argv{"tb", "-username", "bot@h"};
  EXPECT_EXIT(commandLine(emptyCfg, argv.argc(), argv.argv()), testing::ExitedWithCode(2),
              "^usage: example \\[options\\]\n");
}

TEST(CommandLine, AnonymousNoticeOnlyWithDebug) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-debug"}, "no username or password were given; attempting ANONYMOUS auth\n"},
      {{}, ""},
      {{"-debug", "-username", "u@h", "-password", "p"}, ""},
  };
  for (const Case& c : cases) {
    Argv argv(Argv::after(c.args));
    // Capturing has to start before the call that may write the notice, and reading the captured
    // text ends it, so each row begins anew.
    testing::internal::CaptureStderr();
    chatOptions got = commandLine(emptyCfg, argv.argc(), argv.argv());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want) << c.args.size() << " arguments";
    // Holds because the rows with arguments all contain -debug; a new row without it would need a
    // field of its own.
    EXPECT_EQ(got.debug, !c.args.empty());
  }
}
