#include "chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

namespace {

// A link that hands out a fixed list of receive results, then the last one for ever.
class scriptedTalk final : public chatTalk {
 public:
  explicit scriptedTalk(std::deque<std::expected<chatStanza, os::Error>> script)
      : script_(std::move(script)) {}

  std::expected<chatStanza, os::Error> receive() override {
    auto next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return next;
  }
  void send(const std::string& to, const std::string& text) override { sent.push_back({to, text}); }
  void flush() override { ++flushes; }
  void close() override { closed = true; }
  std::string self() const override { return "tally@x"; }

  std::vector<commandMsg> sent;
  bool closed = false;
  std::atomic<int> flushes{0};

 private:
  std::deque<std::expected<chatStanza, os::Error>> script_;
};

chatStanza message(std::string from, std::string type, std::string body) {
  return {chatStanza::Kind::message, std::move(from), std::move(type), std::move(body)};
}

}  // namespace

TEST(JabberReader, PassesMessagesOnAndReturnsOnceTheLinkWasClosedAtShutdown) {
  scriptedTalk talk({
      message("alice@x/phone", "chat", "echo a"),
      chatStanza{chatStanza::Kind::presence, "bob@x/r", "", ""},
      message("bob@x/r", "error", "echo bounced"),  // a bounce of our own answer
      message("Tally@X/other", "chat", "неизвестная комманда"),  // our own account
      message("tally@x", "chat", "echo self"),
      std::unexpected(os::Error("unexpected XMPP message urn:x <foo/>")),
      message("carol@x", "normal", ""),
      std::unexpected(os::Error("EOF", os::Error::Kind::stopped)),
  });
  commandQueue comChan(5);
  testing::internal::CaptureStdout();
  jabberReader(talk, comChan);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "unexpected XMPP message urn:x <foo/>\n");
  commandMsg first = comChan.take();
  EXPECT_EQ(first.remote, "alice@x/phone");
  EXPECT_EQ(first.message, "echo a");
  commandMsg second = comChan.take();
  EXPECT_EQ(second.remote, "carol@x");
  EXPECT_EQ(second.message, "");
}

TEST(JabberReader, SendsWhatItHoldsBeforeItWaitsForRoomInTheQueue) {
  scriptedTalk talk({
      message("alice@x/phone", "chat", "wait"),
      message("bob@x/r", "chat", "wait"),
      std::unexpected(os::Error("EOF", os::Error::Kind::stopped)),
  });
  commandQueue comChan(1);
  std::thread reader([&] { jabberReader(talk, comChan); });
  // The second message finds the queue full; answers held for one write must not wait with it.
  for (int i = 0; i < 10000 && talk.flushes.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(talk.flushes.load(), 1);
  EXPECT_EQ(comChan.take().remote, "alice@x/phone");
  EXPECT_EQ(comChan.take().remote, "bob@x/r");
  reader.join();
}

TEST(JabberReader, ALostConnectionEndsTheProcessWithStatus3) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // threads of earlier tests may linger
  EXPECT_EXIT(
      {
        scriptedTalk talk({std::unexpected(os::Error("EOF", os::Error::Kind::closed))});
        commandQueue comChan(5);
        jabberReader(talk, comChan);
      },
      testing::ExitedWithCode(3), "");
}

TEST(SameAccount, BareAddressesAlikeButForAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"tally@x", "tally@x", true},          {"tally@x/r1", "Tally@X", true},
      {"TALLY@EXAMPLE.ORG/a", "tally@example.org/b", true},
      {"tally@x", "tally@x.org", false},     {"tally@x", "ally@x", false},
      {"", "", false},                       {"tally@x", "", false},
      {"Жора@x", "жора@x", false},  // beyond ASCII the server's own folding decides
  };
  for (const Case& c : cases) EXPECT_EQ(sameAccount(c.a, c.b), c.want) << c.a << " ~ " << c.b;
}

TEST(BareAddress, UpToTheFirstSlash) {
  EXPECT_EQ(bareAddress("alice@x/phone/2"), "alice@x");
  EXPECT_EQ(bareAddress("alice@x"), "alice@x");
  EXPECT_EQ(bareAddress(""), "");
}
