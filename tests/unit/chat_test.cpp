#include "chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "xmpp/round_trip.h"

namespace {

using namespace std::chrono_literals;

constexpr auto hangBound = 10s;  // only a hang takes this long

// A link that hands out a fixed list of receive results, then the last one for ever, the
// first `ready` of them at once and the rest as if it waited for the network before each; it
// records every batch written and every close.
class scriptedTalk final : public chatTalk {
 public:
  explicit scriptedTalk(std::deque<std::expected<chatStanza, os::Error>> script,
                        std::size_t ready = 0)
      : script_(std::move(script)), ready_(ready) {}

  std::expected<chatStanza, os::Error> receive(const std::function<void()>& beforeWait) override {
    if (ready_ > 0) {
      --ready_;
    } else if (beforeWait) {
      beforeWait();
    }
    auto next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return next;
  }
  void write(std::span<const outgoing> batch) override {
    std::lock_guard lock(mutex);
    batches.emplace_back(batch.begin(), batch.end());
    written.notify_all();
  }
  void close() override { ++closes; }
  void abort() override { ++aborts; }
  std::string self() const override { return "tally@x"; }
  std::shared_ptr<xmpp::RoundTrip> askRoundTrip() override { return xmpp::RoundTrip::Answered(); }
  std::chrono::steady_clock::time_point lastHeard() const override {
    return std::chrono::steady_clock::now();
  }

  // Waits until `count` batches were written; false at the hang bound.
  bool awaitBatches(std::size_t count) {
    std::unique_lock lock(mutex);
    return written.wait_for(lock, hangBound, [&] { return batches.size() >= count; });
  }

  std::mutex mutex;
  std::condition_variable written;
  std::vector<std::vector<outgoing>> batches;
  std::atomic<int> closes{0}, aborts{0};

 private:
  std::deque<std::expected<chatStanza, os::Error>> script_;
  std::size_t ready_;
};

chatStanza message(std::string from, std::string type, std::string body) {
  chatStanza stanza;
  stanza.from = std::move(from);
  stanza.type = std::move(type);
  stanza.body = std::move(body);
  return stanza;
}

chatStanza ping(std::string from, std::string id) {
  chatStanza stanza;
  stanza.kind = chatStanza::Kind::iq;
  stanza.from = std::move(from);
  stanza.type = "get";
  stanza.id = std::move(id);
  stanza.ping = true;
  return stanza;
}

// What an item of a batch is, for comparing: "message TO TEXT", "ping TO ID", "round trip".
std::string describe(const outgoing& item) {
  if (const auto* msg = std::get_if<commandMsg>(&item)) return "message " + msg->remote + " " + msg->message;
  if (const auto* answer = std::get_if<pingAnswer>(&item)) return "ping " + answer->to + " " + answer->id;
  return "round trip";
}

std::vector<std::string> describe(const std::vector<outgoing>& items) {
  std::vector<std::string> out;
  for (const outgoing& item : items) out.push_back(describe(item));
  return out;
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
  void occupyWorkers() {
    while (claimWorker()) {
    }
  }

  works::Table commands = works::Works(std::chrono::milliseconds(1));
  workerSlots slots;
  answerQueue ans{5};
  senderLane lane{ans};
  unknownCommandLimit unknown;
  readerShortcut shortcut{commands, slots, ans, lane, unknown};
  senderGate everyone{std::nullopt};
  std::vector<int> workersTaken;
};

const std::expected<chatStanza, os::Error> stopped =
    std::unexpected(os::Error("EOF", os::Error::Kind::stopped));

}  // namespace

TEST(JabberReader, PassesMessagesOnAndReturnsOnceTheLinkWasClosedAtShutdown) {
  scriptedTalk talk({
      message("alice@x/phone", "chat", "echo a"),
      chatStanza{.kind = chatStanza::Kind::presence, .from = "bob@x/r", .type = "", .body = "",
                 .id = "", .ping = false},
      message("bob@x/r", "error", "echo bounced"),  // a bounce of our own answer
      message("Tally@X/other", "chat", "неизвестная комманда"),  // our own account
      message("tally@x", "chat", "echo self"),
      std::unexpected(os::Error("unexpected XMPP message urn:x <foo/>")),
      ping("x", "p1"),
      message("carol@x", "normal", "uname"),
      stopped,
  });
  Frame frame;
  frame.occupyWorkers();  // no shortcut: everything goes to the queue
  commandQueue comChan(5);
  testing::internal::CaptureStdout();
  jabberReader(talk, comChan, frame.shortcut, frame.everyone);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "unexpected XMPP message urn:x <foo/>\n");
  commandMsg first = comChan.take();
  EXPECT_EQ(first.remote, "alice@x/phone");
  EXPECT_EQ(first.message, "echo a");
  commandMsg second = comChan.take();
  EXPECT_EQ(second.remote, "carol@x");
  EXPECT_EQ(second.message, "uname");
  EXPECT_TRUE(comChan.empty());
  // The reader writes nothing: the ping's answer waits in the lane for the sender.
  EXPECT_TRUE(talk.batches.empty());
  EXPECT_EQ(describe(frame.lane.take().items), std::vector<std::string>{"ping x p1"});
}

// A sender off the list is refused before anything runs: no worker line, no answer made at
// once though a worker is idle, nothing queued; bounces and the robot's own messages are
// dropped before they are asked about, whatever the list says.
TEST(JabberReader, TakesRequestsOnlyFromTheListedSenders) {
  scriptedTalk talk({
      message("eve@y/r", "error", "echo bounced"),  // first: asked, it would take the line
      message("tally@x/other", "chat", "echo self"),
      message("bob@x/r", "chat", "echo stranger"),
      message("ALICE@X/phone", "chat", "echo listed"),
      message("mallory@y", "chat", "uname -a"),
      message("alice@x", "chat", "wait"),
      message("carol@friends/r", "chat", ""),
      stopped,
  });
  Frame frame;
  auto list = senderList::Parse("alice@x @friends");
  ASSERT_TRUE(list) << list.error();
  senderGate listed(std::move(*list));
  commandQueue comChan(5);
  testing::internal::CaptureStdout();
  jabberReader(talk, comChan, frame.shortcut, listed);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "commands from bob@x refused: not in TALLYBIRD_COMMANDS_FROM\n"
            "Worker =  0 message=  echo listed\n"
            "Worker =  0 message=  \n");
  EXPECT_EQ(describe(frame.lane.take().items),
            std::vector<std::string>{"message ALICE@X/phone listed "});
  commandMsg queued = comChan.take();
  EXPECT_EQ(queued.remote, "alice@x");
  EXPECT_EQ(queued.message, "wait");
  EXPECT_TRUE(comChan.empty());
}

// What the reader left in the lane leaves before it waits: for the network, and for room in
// a full request queue, where the workers may take long. Both times the lane holds less than a
// record's worth, so only the reader's wake-up has the sender write it.
TEST(JabberReader, WakesTheSenderBeforeEachWait) {
  struct Case {
    const char* name;
    std::deque<std::expected<chatStanza, os::Error>> script;
    std::size_t ready;  // receives that find their stanza without waiting
  } cases[] = {
      {"before waiting for the network", {message("alice@x/phone", "chat", "echo a"), stopped}, 1},
      {"before waiting for room",
       {message("alice@x/phone", "chat", "echo a"), message("bob@x/r", "chat", "wait"),
        message("carol@x/r", "chat", "wait"), stopped},
       4},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame& frame = *new Frame;  // the sender runs forever
    auto& talk = *new scriptedTalk(std::move(c.script), c.ready);
    std::thread(jabberSender, std::ref(talk), std::ref(frame.ans), std::ref(frame.lane)).detach();
    commandQueue comChan(1);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      jabberReader(talk, comChan, frame.shortcut, frame.everyone);
      done = true;
    });
    EXPECT_TRUE(talk.awaitBatches(1)) << "the answer made at once was not written";
    {
      std::lock_guard lock(talk.mutex);
      if (!talk.batches.empty()) {
        EXPECT_EQ(describe(talk.batches[0]), std::vector<std::string>{"message alice@x/phone a "});
      }
    }
    std::vector<commandMsg> drained;  // room for the reader's requests until it ends
    while (!done) {
      comChan.takeAll(drained);
      std::this_thread::yield();
    }
    reader.join();
  }
}

TEST(AnsweredAtOnce, OnlyWhenThePipelineWouldShowNoDifference) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(Frame&)> setUp;
    bool atOnce;
    std::optional<std::string> reply;  // what the lane gets for alice, if anything
  } cases[] = {
      {"echo, everything idle", "echo a b", {}, true, "a b "},
      {"unknown name", "Echo a", {}, true, "неизвестная комманда"},
      {"empty body: a line, no answer", "", {}, true, std::nullopt},
      {"wait sleeps", "wait", {}, false, std::nullopt},
      {"uname starts a process", "uname", {}, false, std::nullopt},
      {"an answer waits in the queue", "echo a",
       [](Frame& f) { f.ans.put(commandMsg{"bob@x", "earlier"}); }, false, std::nullopt},
      {"the sender is behind", "echo a",
       [](Frame& f) { f.lane.put(commandMsg{"bob@x", std::string(senderLane::busyBytes, 'x')}); },
       false, std::nullopt},
      {"all five workers busy", "echo a", [](Frame& f) { f.occupyWorkers(); }, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame;
    if (c.setUp) c.setUp(frame);
    testing::internal::CaptureStdout();
    bool atOnce = answeredAtOnce({"alice@x/phone", c.body}, frame.shortcut);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(atOnce, c.atOnce);
    EXPECT_EQ(out, c.atOnce ? "Worker =  0 message=  " + c.body + "\n" : "");
    std::vector<std::string> lane = describe(frame.lane.take().items);
    // The answer to the request's remote as it came; the sender writes it to the bare address.
    bool replied = !lane.empty() && lane.back().starts_with("message alice@x/phone ");
    EXPECT_EQ(replied, c.reply.has_value()) << lane.size();
    if (c.reply && replied) {
      EXPECT_EQ(lane.back(), "message alice@x/phone " + *c.reply);
    }
    if (c.atOnce) {
      EXPECT_EQ(frame.claimWorker(), 0) << "the worker's slot was not given back";
    }
  }
}

TEST(AnsweredAtOnce, RunsInTheLowestIdleWorkersName) {
  Frame frame;
  ASSERT_EQ(frame.claimWorker(), 0);
  ASSERT_EQ(frame.claimWorker(), 1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(answeredAtOnce({"alice@x", "echo x"}, frame.shortcut));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Worker =  2 message=  echo x\n");
}

// Everything waiting at a wake-up leaves in one write: the lane first, then the answer queue in
// its order, a round trip after the answers put before it; a close after that batch.
TEST(JabberSender, WritesTheLaneThenTheQueueInOneBatch) {
  Frame& frame = *new Frame;  // the sender runs forever
  auto& talk = *new scriptedTalk({stopped});
  frame.ans.put(commandMsg{"alice@x/phone", "first"});
  frame.ans.put(commandMsg{"bob@x", "second"});
  frame.ans.put(xmpp::RoundTrip::Answered());
  frame.lane.put(pingAnswer{"x", "p1"});
  frame.lane.put(commandMsg{"carol@x/r", "at once"});
  std::thread(jabberSender, std::ref(talk), std::ref(frame.ans), std::ref(frame.lane)).detach();
  ASSERT_TRUE(talk.awaitBatches(1));
  {
    std::lock_guard lock(talk.mutex);
    EXPECT_EQ(describe(talk.batches[0]),
              (std::vector<std::string>{"ping x p1", "message carol@x/r at once",
                                        "message alice@x/phone first", "message bob@x second",
                                        "round trip"}));
  }
  EXPECT_TRUE(frame.ans.empty());

  // A wake-up for the lane alone writes what it holds, and nothing else.
  frame.lane.put(pingAnswer{"x", "p2"});
  frame.lane.wake();
  ASSERT_TRUE(talk.awaitBatches(2));
  {
    std::lock_guard lock(talk.mutex);
    EXPECT_EQ(describe(talk.batches[1]), std::vector<std::string>{"ping x p2"});
  }

  frame.lane.put(commandMsg{"dave@x", "last words"});
  EXPECT_TRUE(frame.lane.closeLink(hangBound)) << "the sender did not close the link";
  EXPECT_EQ(talk.closes.load(), 1);
  std::lock_guard lock(talk.mutex);
  ASSERT_EQ(talk.batches.size(), 3u);
  EXPECT_EQ(describe(talk.batches[2]), std::vector<std::string>{"message dave@x last words"});
}

TEST(JabberReader, ALostConnectionEndsTheProcessWithStatus3) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // threads of earlier tests may linger
  EXPECT_EXIT(
      {
        scriptedTalk talk({std::unexpected(os::Error("EOF", os::Error::Kind::closed))});
        Frame frame;
        commandQueue comChan(5);
        jabberReader(talk, comChan, frame.shortcut, frame.everyone);
      },
      testing::ExitedWithCode(3), "");
}

// A sender stuck on a network that takes nothing cannot hold up the end: the link is closed
// under it once the moment passes.
TEST(CloseLink, DoesNotWaitLongForASenderThatIsStuck) {
  Frame frame;
  scriptedTalk talk({stopped});  // no sender runs: as good as stuck
  auto start = std::chrono::steady_clock::now();
  closeLink(talk, frame.lane);
  EXPECT_LT(std::chrono::steady_clock::now() - start, hangBound);
  EXPECT_EQ(talk.aborts.load(), 1);
  EXPECT_EQ(talk.closes.load(), 0);
}

TEST(SenderLane, WakesAtARecordsWorthTellsBusyAndMakesTheReaderWaitWhenFull) {
  answerQueue ans(5);
  senderLane lane(ans);
  lane.put(pingAnswer{"x", "p"});
  EXPECT_FALSE(lane.busy());
  lane.put(commandMsg{"a@x", std::string(senderLane::wakeBytes, 'x')});
  ans.awaitItem();  // returns: a record's worth wakes the sender without a wake()
  lane.put(commandMsg{"a@x", std::string(senderLane::busyBytes, 'x')});
  EXPECT_TRUE(lane.busy());

  lane.put(commandMsg{"a@x", std::string(senderLane::fullBytes, 'x')});
  std::atomic<bool> put{false};
  std::thread reader([&] {
    lane.put(pingAnswer{"x", "later"});
    put = true;
  });
  // A round trip never waits, even now.
  lane.put(xmpp::RoundTrip::Answered());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(put.load()) << "a full lane took more";
  EXPECT_EQ(lane.take().items.size(), 5u);
  reader.join();
  EXPECT_EQ(describe(lane.take().items), std::vector<std::string>{"ping x later"});
  EXPECT_FALSE(lane.busy());
}
