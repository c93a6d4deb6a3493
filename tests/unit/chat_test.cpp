#include "chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// A link that hands out a fixed list of receive results, then the last one for ever, and
// records what is sent and replied.
class scriptedTalk final : public chatTalk {
 public:
  explicit scriptedTalk(std::deque<std::expected<chatStanza, os::Error>> script)
      : script_(std::move(script)) {}

  std::expected<chatStanza, os::Error> receive() override {
    auto next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return next;
  }
  void send(const std::string& to, const std::string& text) override {
    std::lock_guard lock(mutex);
    sent.push_back({to, text});
  }
  void reply(const std::string& to, const std::string& text) override { replies.push_back({to, text}); }
  bool backlogged() const override { return backlog; }
  void flush() override {
    if (onFlush) onFlush();
    ++flushes;
  }
  bool flushNow() override {
    ++flushNows;
    return !backlog;
  }
  void close() override { closed = true; }
  std::string self() const override { return "tally@x"; }
  std::expected<void, os::Error> roundTrip(std::chrono::milliseconds) override { return {}; }
  std::chrono::steady_clock::time_point lastHeard() const override {
    return std::chrono::steady_clock::now();
  }

  std::mutex mutex;
  std::vector<commandMsg> sent, replies;
  bool backlog = false;
  bool closed = false;
  std::atomic<int> flushes{0}, flushNows{0};
  std::function<void()> onFlush;

 private:
  std::deque<std::expected<chatStanza, os::Error>> script_;
};

chatStanza message(std::string from, std::string type, std::string body) {
  return {chatStanza::Kind::message, std::move(from), std::move(type), std::move(body)};
}

// What the reader's shortcut looks at; what a test takes of it is given back at its end.
struct Frame {
  ~Frame() {
    for (int n : workersTaken) slots.end(n);
  }
  // A worker's slot as the reader's shortcut would take it; nullopt when all are busy.
  std::optional<int> claimWorker() {
    auto n = slots.claimIdle();
    if (n) workersTaken.push_back(*n);
    return n;
  }
  void takeSender() { senderTaken = std::unique_lock(sender.sending); }

  works::Table commands = works::Works(std::chrono::milliseconds(1));
  workerSlots slots;
  commandQueue ans{5};
  senderState sender;
  unknownCommandLimit unknown;
  readerShortcut shortcut{commands, slots, ans, sender, unknown};
  std::vector<int> workersTaken;
  std::unique_lock<std::mutex> senderTaken;
};

const std::expected<chatStanza, os::Error> stopped =
    std::unexpected(os::Error("EOF", os::Error::Kind::stopped));

}  // namespace

TEST(JabberReader, PassesMessagesOnAndReturnsOnceTheLinkWasClosedAtShutdown) {
  scriptedTalk talk({
      message("alice@x/phone", "chat", "echo a"),
      chatStanza{chatStanza::Kind::presence, "bob@x/r", "", ""},
      message("bob@x/r", "error", "echo bounced"),  // a bounce of our own answer
      message("Tally@X/other", "chat", "неизвестная комманда"),  // our own account
      message("tally@x", "chat", "echo self"),
      std::unexpected(os::Error("unexpected XMPP message urn:x <foo/>")),
      message("carol@x", "normal", "uname"),
      stopped,
  });
  Frame frame;
  frame.takeSender();  // no shortcut: everything goes to the queue
  commandQueue comChan(5);
  testing::internal::CaptureStdout();
  jabberReader(talk, comChan, frame.shortcut);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "unexpected XMPP message urn:x <foo/>\n");
  commandMsg first = comChan.take();
  EXPECT_EQ(first.remote, "alice@x/phone");
  EXPECT_EQ(first.message, "echo a");
  commandMsg second = comChan.take();
  EXPECT_EQ(second.remote, "carol@x");
  EXPECT_EQ(second.message, "uname");
  EXPECT_TRUE(comChan.empty());
}

TEST(JabberReader, SendsWhatItHoldsBeforeItWaitsForRoomInTheQueue) {
  // Replies held for one write must not wait with the reader; what the network refuses then,
  // the sender is nudged to take over.
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the network refuses" : "the network takes it");
    scriptedTalk talk({
        message("alice@x/phone", "chat", "wait"),
        message("bob@x/r", "chat", "wait"),
        stopped,
    });
    talk.backlog = refused;
    Frame frame;
    commandQueue comChan(1);
    std::thread reader([&] { jabberReader(talk, comChan, frame.shortcut); });
    for (int i = 0; i < 10000 && talk.flushNows.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(talk.flushNows.load(), 1) << "the second message found the queue full";
    EXPECT_EQ(talk.flushes.load(), 0) << "the reader waited for the network";
    if (refused) frame.ans.awaitItem();  // returns: the sender was nudged, with no answer queued
    EXPECT_TRUE(frame.ans.empty());
    EXPECT_EQ(comChan.take().remote, "alice@x/phone");
    EXPECT_EQ(comChan.take().remote, "bob@x/r");
    reader.join();
  }
}

TEST(AnsweredAtOnce, OnlyWhenThePipelineWouldShowNoDifference) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(Frame&, scriptedTalk&)> setUp;
    bool atOnce;
    std::optional<std::string> reply;  // what goes to alice@x, if anything
  } cases[] = {
      {"echo, everything idle", "echo a b", {}, true, "a b "},
      {"unknown name", "Echo a", {}, true, "неизвестная комманда"},
      {"empty body: a line, no answer", "", {}, true, std::nullopt},
      {"wait sleeps", "wait", {}, false, std::nullopt},
      {"uname starts a process", "uname", {}, false, std::nullopt},
      {"the sender is sending", "echo a",
       [](Frame& f, scriptedTalk&) { f.takeSender(); }, false, std::nullopt},
      {"an answer waits in the queue", "echo a",
       [](Frame& f, scriptedTalk&) { f.ans.put({"bob@x", "earlier"}); }, false, std::nullopt},
      {"replies wait for the network", "echo a", [](Frame&, scriptedTalk& t) { t.backlog = true; },
       false, std::nullopt},
      {"all five workers busy", "echo a",
       [](Frame& f, scriptedTalk&) {
         while (f.claimWorker()) {
         }
       },
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame;
    scriptedTalk talk({stopped});
    if (c.setUp) c.setUp(frame, talk);
    testing::internal::CaptureStdout();
    bool atOnce = answeredAtOnce(talk, {"alice@x/phone", c.body}, frame.shortcut);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(atOnce, c.atOnce);
    EXPECT_EQ(out, c.atOnce ? "Worker =  0 message=  " + c.body + "\n" : "");
    ASSERT_EQ(talk.replies.size(), c.reply ? 1u : 0u);
    if (c.reply) {
      EXPECT_EQ(talk.replies[0].remote, "alice@x");  // the bare address, as the sender sends
      EXPECT_EQ(talk.replies[0].message, *c.reply);
    }
    EXPECT_TRUE(talk.sent.empty());
    if (c.atOnce) {
      EXPECT_EQ(frame.claimWorker(), 0) << "the worker's slot was not given back";
    }
  }
}

TEST(AnsweredAtOnce, RunsInTheLowestIdleWorkersName) {
  Frame frame;
  ASSERT_EQ(frame.claimWorker(), 0);
  ASSERT_EQ(frame.claimWorker(), 1);
  scriptedTalk talk({stopped});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(answeredAtOnce(talk, {"alice@x", "echo x"}, frame.shortcut));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Worker =  2 message=  echo x\n");
}

TEST(JabberSender, ReplyWaitingForTheNetworkGoesBeforeTheAnswerLeavesTheQueue) {
  Frame& frame = *new Frame;  // the sender runs forever
  auto& talk = *new scriptedTalk({stopped});
  std::atomic<bool> queuedDuringFlush{false};
  talk.onFlush = [&] { queuedDuringFlush = !frame.ans.empty(); };
  frame.ans.put({"alice@x/phone", "hi"});
  std::thread(jabberSender, std::ref(talk), std::ref(frame.ans), std::ref(frame.sender)).detach();
  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard lock(talk.mutex);
      if (!talk.sent.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard lock(talk.mutex);
    ASSERT_EQ(talk.sent.size(), 1u);
    EXPECT_EQ(talk.sent[0].remote, "alice@x");
  }
  EXPECT_TRUE(queuedDuringFlush.load()) << "the answer left the queue before the flush";

  // A nudge without an answer: the sender sends what the reader left, and nothing else.
  int flushes = talk.flushes.load();
  frame.ans.nudge();
  for (int i = 0; i < 10000 && talk.flushes.load() == flushes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(talk.flushes.load(), flushes + 1);
  std::lock_guard lock(talk.mutex);
  EXPECT_EQ(talk.sent.size(), 1u);
}

TEST(JabberReader, ALostConnectionEndsTheProcessWithStatus3) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // threads of earlier tests may linger
  EXPECT_EXIT(
      {
        scriptedTalk talk({std::unexpected(os::Error("EOF", os::Error::Kind::closed))});
        Frame frame;
        commandQueue comChan(5);
        jabberReader(talk, comChan, frame.shortcut);
      },
      testing::ExitedWithCode(3), "");
}
