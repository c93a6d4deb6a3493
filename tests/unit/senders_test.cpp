#include "senders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string want = " (want local@domain or @domain, separated by commas or spaces)";

// What a line adds for the requests of senders not named before, refused since the last line.
const std::string untoldOne =
    " (and 1 more request since the last such line from senders not named before)";
const std::string untoldThree =
    " (and 3 more requests since the last such line from senders not named before)";

std::string refusedLine(const std::string& shown, const std::string& untold = "") {
  return "commands from " + shown + " refused: not in TALLYBIRD_COMMANDS_FROM" + untold + "\n";
}

// A clock that moves only when the test moves it.
struct ManualClock {
  std::chrono::steady_clock::time_point at{};
  senderGate::clock read() {
    return [this] { return at; };
  }
};

senderList parsed(std::string_view text) {
  auto list = senderList::Parse(text);
  EXPECT_TRUE(list) << text << ": " << list.error();
  return list ? std::move(*list) : senderList::Parse("x@y").value();
}

}  // namespace

TEST(SenderList, EntriesAreBareAddressesOrDomainsBetweenCommasAndWhiteSpace) {
  const std::string part1023(1023, 'p'), part1024(1024, 'p');
  struct Case {
    std::string value;
    std::string error;  // empty: the list parses
  } cases[] = {
      {"alice@example.org", ""},
      {"alice@example.org,bob@example.org", ""},
      {" ,alice@example.org ,, \t@example.net\r\n", ""},
      {"@example.net", ""},
      {part1023 + "@x", ""},
      {"alice@" + part1023, ""},
      {"@" + part1023, ""},
      {"alice", "\"alice\" is no address"},
      {"example.org", "\"example.org\" is no address"},  // a server, or a domain without its "@"?
      {"alice@example.org/phone", "\"alice@example.org/phone\" is no address"},
      {"a/b@example.org", "\"a/b@example.org\" is no address"},  // bare address "a"
      {"alice@", "\"alice@\" is no address"},
      {"@", "\"@\" is no address"},
      {"@@example.org", "\"@@example.org\" is no address"},
      {"a@b@example.org", "\"a@b@example.org\" is no address"},
      {"@example.org/x", "\"@example.org/x\" is no address"},
      {"alice@example.org;bob@example.org", "\"alice@example.org;bob@example.org\" is no address"},
      {part1024 + "@x", "\"" + part1024 + "@x\" is no address"},
      {"@" + part1024, "\"@" + part1024 + "\" is no address"},
      {"ok@x, alice@x\x01y", "\"alice@x\\x01y\" is no address"},  // the first bad entry, escaped
      {"ok@x al\xC2\x85ice@x", "\"al\\u0085ice@x\" is no address"},
      {"ok@x, bad, worse", "\"bad\" is no address"},
      {" , ", "names no address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 40));
    auto list = senderList::Parse(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(list) << list.error();
    } else {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error(), "TALLYBIRD_COMMANDS_FROM: " + c.error + want);
    }
  }
}

// As the robot compares its own address: the bare address, ASCII letters without case; a
// domain entry takes its domain exactly, not the domains below it.
TEST(SenderList, AllowsTheListedAccountsAndDomainsOnly) {
  senderList list = parsed("Alice@Example.org @Friends.Example, жора@example.org");
  struct Case {
    const char* sender;
    bool allowed;
  } cases[] = {
      {"alice@example.org", true},
      {"ALICE@EXAMPLE.ORG/phone", true},
      {"alice@example.org/phone/2", true},
      {"bob@example.org", false},
      {"alice@example.net", false},
      {"alice@example.org.evil", false},
      {"alice@sub.example.org", false},
      {"xalice@example.org", false},
      {"carol@friends.example/r", true},
      {"Carol@FRIENDS.example", true},
      {"friends.example", true},  // the domain's own server
      {"carol@sub.friends.example", false},
      {"carol@friends.example.evil", false},
      {"carol@evil@friends.example", false},  // its domain part is "evil@friends.example"
      {"friends.example@evil", false},
      {"жора@example.org", true},
      {"Жора@example.org", false},  // beyond ASCII the server's own folding decides
      {"", false},
      {"/friends.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(list.allows(c.sender), c.allowed) << c.sender;
}

TEST(CommandSendersSetting, UnsetOrEmptyLetsEveryoneInAndABadValueIsTheLineToPrint) {
  struct Case {
    const char* value;  // nullptr: unset
    bool list;
    std::string error;
  } cases[] = {
      {nullptr, false, ""},
      {"", false, ""},
      {"alice@x", true, ""},
      {"alice", false, "TALLYBIRD_COMMANDS_FROM: \"alice\" is no address" + want},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    c.value ? ::setenv("TALLYBIRD_COMMANDS_FROM", c.value, 1)
            : ::unsetenv("TALLYBIRD_COMMANDS_FROM");
    auto setting = commandSendersSetting();
    if (!c.error.empty()) {
      ASSERT_FALSE(setting);
      EXPECT_EQ(setting.error(), c.error);
    } else {
      ASSERT_TRUE(setting) << setting.error();
      ASSERT_EQ(setting->has_value(), c.list);
      if (c.list) {
        EXPECT_TRUE((*setting)->allows("alice@x/r"));
        EXPECT_FALSE((*setting)->allows("bob@x/r"));
      }
    }
  }
  ::unsetenv("TALLYBIRD_COMMANDS_FROM");
}

TEST(SenderGate, WithoutAListAdmitsEveryoneSilently) {
  senderGate gate(std::nullopt);
  testing::internal::CaptureStdout();
  for (const char* sender : {"alice@x/r", "mallory@elsewhere", "", "x"}) {
    EXPECT_TRUE(gate.admits(sender)) << sender;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// One line the first time each sender is refused, one a minute at most in all; the requests
// of new senders refused while the minute's line is spent are counted into the next line.
TEST(SenderGate, NamesEachRefusedSenderOnceAtOneLineAMinute) {
  struct Step {
    std::chrono::seconds at;
    const char* sender;
    bool admitted;
    std::string line;  // what it prints, if anything
  } steps[] = {
      {0s, "alice@x/phone", true, ""},
      {1s, "Bob@x/r", false, refusedLine("Bob@x")},
      {2s, "bob@X/other", false, ""},  // the same account
      {3s, "mallory@y", false, ""},    // the minute's line is spent: counted
      {4s, "mallory@y/2", false, ""},
      {5s, "eve@z", false, ""},
      {6s, "alice@x", true, ""},
      {61s, "bob@x", false, ""},  // named already: not counted either
      {62s, "eve@z", false, refusedLine("eve@z", untoldThree)},
      {63s, "mallory@y", false, ""},
      {122s, "mallory@y", false, refusedLine("mallory@y", untoldOne)},
      {130s, "eve@z", false, ""},
      {200s, "trent@w", false, refusedLine("trent@w")},
  };
  ManualClock clock;
  senderGate gate(parsed("alice@x"), clock.read());
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at.count()) + " s " + step.sender);
    clock.at = std::chrono::steady_clock::time_point{} + step.at;
    testing::internal::CaptureStdout();
    EXPECT_EQ(gate.admits(step.sender), step.admitted);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), step.line);
  }
}

// The line is the diagnostic stream's: a sender's address cannot break it or hide in it.
TEST(SenderGate, NamesAStrangeAddressQuoted) {
  struct Case {
    std::string sender;
    std::string shown;
  } cases[] = {
      {"eve@z/a\nforged line", "eve@z"},  // the resource is not shown
      {"eve\nforged@z", "\"eve\\nforged@z\""},
      {"eve\xE2\x80\xAE@z", "\"eve\\u202e@z\""},
      {"\"eve\"@z", "\"\\\"eve\\\"@z\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    senderGate gate(parsed("alice@x"), clock.read());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(gate.admits(c.sender));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), refusedLine(c.shown));
  }
}

// A flood from ever new senders holds only those named, one a minute, and at most namedBound
// of them; the oldest forgotten can be named again.
TEST(SenderGate, RemembersABoundedNumberOfSenders) {
  ManualClock clock;
  senderGate gate(parsed("alice@x"), clock.read());
  testing::internal::CaptureStdout();
  for (int n = 0; n < 10000; ++n) EXPECT_FALSE(gate.admits("s" + std::to_string(n) + "@flood"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, refusedLine("s0@flood"));
  EXPECT_EQ(gate.named(), 1u);

  for (std::size_t n = 1; n <= senderGate::namedBound; ++n) {
    clock.at += senderGate::lineEvery;
    testing::internal::CaptureStdout();
    gate.admits("named" + std::to_string(n) + "@flood");
    ASSERT_NE(testing::internal::GetCapturedStdout(), "") << n;
    EXPECT_LE(gate.named(), senderGate::namedBound);
  }
  EXPECT_EQ(gate.named(), senderGate::namedBound);
  clock.at += senderGate::lineEvery;
  testing::internal::CaptureStdout();
  gate.admits("s0@flood");  // the first named, forgotten for the last
  gate.admits("named1@flood");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), refusedLine("s0@flood"));
  clock.at += senderGate::lineEvery;
  testing::internal::CaptureStdout();
  gate.admits("named" + std::to_string(senderGate::namedBound) + "@flood");  // still known
  gate.admits("named1@flood");  // forgotten for s0, and counted meanwhile
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            refusedLine("named1@flood", untoldOne));
}
