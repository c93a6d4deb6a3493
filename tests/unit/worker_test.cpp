#include "worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "xmpp/address.h"

namespace {

using namespace std::chrono_literals;
constexpr auto shortWait = 300ms;
const std::string unknownAnswer = "неизвестная комманда";

// The answer queue as the sender sees it, holding the workers' answers only.
struct answers {
  answerQueue queue{5};
  commandMsg take() { return std::get<commandMsg>(queue.take()); }
};

// Workers run forever, so their queues, table, slots and limit are never freed.
struct Pool {
  commandQueue& com = *new commandQueue(5);
  answers& ans = *new answers;
  const works::Table& commands = *new works::Table(works::Works(shortWait));
  workerSlots& slots = *new workerSlots;
  unknownCommandLimit& unknown = *new unknownCommandLimit;

  explicit Pool(int workers, int firstNum = 0) {
    for (int n = firstNum; n < firstNum + workers; ++n) {
      std::thread(worker, n, std::ref(com), std::ref(ans.queue), std::cref(commands), std::ref(slots),
                  std::ref(unknown))
          .detach();
    }
  }
};

// A clock that moves only when the test moves it.
struct ManualClock {
  std::chrono::steady_clock::time_point at{};
  unknownCommandLimit::clock read() {
    return [this] { return at; };
  }
};

// answerRequest under a limit of the test's own, on a clock of the test's own.
struct Limited {
  ManualClock clock;
  unknownCommandLimit limit{clock.read()};
  const works::Table commands = works::Works(shortWait);

  bool answered(const std::string& remote, const std::string& body, int workerNum = 0) {
    std::optional<commandMsg> answer = answerRequest(workerNum, {remote, body}, commands, limit);
    if (answer) {
      EXPECT_EQ(answer->remote, remote);
    }
    return answer.has_value();
  }
};

std::string refusalLine(const std::string& bare) {
  return "unknown commands from " + bare + ": no answer for the rest of the minute\n";
}

// The lines of `out` other than the workers' own.
std::vector<std::string> otherLines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = std::min(out.find('\n', start), out.size() - 1);
    std::string line = out.substr(start, end - start + 1);
    if (!line.starts_with("Worker = ")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

TEST(SplitWords, EverySingleSpaceSplits) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(splitWords(""), Words{""});
  EXPECT_EQ(splitWords("echo"), Words{"echo"});
  EXPECT_EQ(splitWords("echo  a"), (Words{"echo", "", "a"}));
  EXPECT_EQ(splitWords(" echo a "), (Words{"", "echo", "a", ""}));
}

TEST(Worker, AnswersEachBodyAsACommandLine) {
  struct Case {
    std::string body;
    std::optional<std::string> want;  // nullopt: no answer at all
  } cases[] = {
      {"echo", ""},
      {"echo a b", "a b "},
      {"echo  a", " a "},
      {" echo a", "неизвестная комманда"},
      {"Echo a", "неизвестная комманда"},
      {"wait 5", "worker sleep 10s"},
      {"", std::nullopt},
  };
  Pool pool(1);
  for (const Case& c : cases) {
    pool.com.put({"alice@example.org/phone", c.body});
    // A marker after each request shows whether the request itself was answered.
    pool.com.put({"marker", "echo end"});
    if (c.want) {
      commandMsg answer = pool.ans.take();
      EXPECT_EQ(answer.remote, "alice@example.org/phone") << c.body;
      EXPECT_EQ(answer.message, *c.want) << "body \"" << c.body << "\"";
    }
    commandMsg marker = pool.ans.take();
    EXPECT_EQ(marker.remote, "marker") << "body \"" << c.body << "\" gave an extra answer";
  }
}

TEST(Worker, PrintsOneDiagnosticLinePerRequest) {
  Pool pool(1, 2);
  testing::internal::CaptureStdout();
  pool.com.put({"c", "echo hi"});
  pool.com.put({"c", ""});
  pool.com.put({"c", "echo bye"});
  EXPECT_EQ(pool.ans.take().message, "hi ");
  EXPECT_EQ(pool.ans.take().message, "bye ");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Worker =  2 message=  echo hi\nWorker =  2 message=  \nWorker =  2 message=  echo bye\n");
}

TEST(WorkerSlots, ANumberRunsOneCommandAtATime) {
  Pool pool(2);
  // Worker 0's number is taken by someone else: its request waits, worker 1 goes on.
  ASSERT_EQ(pool.slots.claimIdle(), 0);
  pool.com.put({"a", "wait"});
  pool.com.put({"b", "wait"});
  pool.com.put({"c", "echo x"});
  EXPECT_EQ(pool.ans.take().message, "worker sleep 10s");
  EXPECT_EQ(pool.ans.take().message, "x ");
  pool.slots.end(0);
  EXPECT_EQ(pool.ans.take().message, "worker sleep 10s");

}

TEST(WorkerSlots, AWorkerBlockedOnAFullAnswerQueueIsBusy) {
  Pool pool(1);
  for (int i = 0; i < 6; ++i) pool.com.put({"fill", "echo"});  // the sixth answer finds no room
  // Once it is stuck on that put, its number stays taken: 50 looks in a row find it busy
  // (the other four numbers have no worker here, so they are always idle).
  int busyInARow = 0;
  for (int i = 0; i < 5000 && busyInARow < 50; ++i) {
    std::vector<int> idle;
    while (auto n = pool.slots.claimIdle()) idle.push_back(*n);
    for (int n : idle) pool.slots.end(n);
    busyInARow = idle.front() == 0 ? 0 : busyInARow + 1;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(busyInARow, 50) << "the worker blocked on the full answer queue looked idle";
  for (int i = 0; i < 6; ++i) pool.ans.take();
}

TEST(Worker, SixthRequestWaitsForAFreeWorker) {
  Pool pool(5);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) pool.com.put({"w" + std::to_string(i), "wait"});
  pool.com.put({"sixth", "echo late"});
  // The waits end together, so their answers and the sixth's may come in any order.
  int waits = 0;
  for (int i = 0; i < 6; ++i) {
    commandMsg answer = pool.ans.take();
    if (answer.remote != "sixth") {
      waits += answer.message == "worker sleep 10s";
      continue;
    }
    EXPECT_EQ(answer.message, "late ");
    EXPECT_GE(std::chrono::steady_clock::now() - start, shortWait);
  }
  EXPECT_EQ(waits, 5);
}

TEST(UnknownCommandLimit, TenAnswersASenderMinuteThenSilenceWithOneLine) {
  struct Step {
    std::chrono::milliseconds at;  // since alice's first unknown command
    std::string remote;
    int sent;
    int answered;  // the first this many are answered, the rest are not
    bool line;     // whether the step prints the refusal line (after the first refused)
  } steps[] = {
      {0ms, "alice@example.org/phone", 20, 10, true},
      {1s, "bob@example.org/desk", 3, 3, false},           // a budget of his own
      {1s, "alice@example.org/phone", 5, 0, false},        // one line a minute, not per refusal
      {59999ms, "alice@example.org/laptop", 1, 0, false},  // still her minute
      {60s, "alice@example.org/phone", 11, 10, true},      // a new minute, a new line
      {60s, "bob@example.org/desk", 8, 7, true},           // his minute began at 1 s
  };
  Limited limited;
  const auto start = limited.clock.at;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.remote + " at " + std::to_string(step.at.count()) + " ms");
    limited.clock.at = start + step.at;
    testing::internal::CaptureStdout();
    std::vector<bool> got;
    for (int i = 0; i < step.sent; ++i) got.push_back(limited.answered(step.remote, "nonsense"));
    std::string out = testing::internal::GetCapturedStdout();

    std::vector<bool> want(step.sent, false);
    std::fill_n(want.begin(), step.answered, true);
    EXPECT_EQ(got, want);
    // Every request still prints its worker line; the refusal line follows the first refused.
    std::string wantOut;
    for (int i = 0; i < step.sent; ++i) {
      wantOut += "Worker =  0 message=  nonsense\n";
      if (step.line && i == step.answered) wantOut += refusalLine(xmpp::BareAddress(step.remote));
    }
    EXPECT_EQ(out, wantOut);
  }
}

TEST(UnknownCommandLimit, ASenderIsABareAddressWithoutASCIICase) {
  struct Case {
    std::string first, second;
    bool oneSender;
  } cases[] = {
      {"alice@example.org/phone", "Alice@Example.ORG/laptop", true},
      {"alice@example.org", "alice@example.org/phone", true},
      {"ALICE@EXAMPLE.ORG/a/b", "alice@example.org", true},
      {"alice@example.org", "alice@example.com", false},
      {"alice@example.org", "alicia@example.org", false},
      {"alice@example.org/phone", "alice@example.org.phone", false},
      {"émile@example.org", "Émile@example.org", false},  // ASCII letters only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    // The table follows the one rule of the house for naming one account.
    EXPECT_EQ(c.oneSender, xmpp::SameAccount(c.first, c.second));
    Limited limited;
    testing::internal::CaptureStdout();
    for (int i = 0; i < unknownCommandLimit::answersPerMinute; ++i) {
      EXPECT_TRUE(limited.answered(c.first, "nonsense"));
    }
    EXPECT_EQ(limited.answered(c.second, "nonsense"), !c.oneSender);
    std::vector<std::string> lines = otherLines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(lines.size(), c.oneSender ? 1u : 0u);
  }
}

TEST(UnknownCommandLimit, KnownCommandsAndEmptyBodiesNeitherCountNorAreLimited) {
  Limited limited;
  const std::string alice = "alice@example.org/phone";
  testing::internal::CaptureStdout();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(limited.answered(alice, "echo " + std::to_string(i)));
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(limited.answered(alice, ""));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limited.answered(alice, "nonsense")) << i;
  EXPECT_FALSE(limited.answered(alice, "nonsense"));
  // Past the limit, the known commands still run.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(limited.answered(alice, "echo again"));
  EXPECT_TRUE(limited.answered(alice, "wait"));
  EXPECT_EQ(otherLines(testing::internal::GetCapturedStdout()),
            std::vector<std::string>{refusalLine("alice@example.org")});
}

TEST(UnknownCommandLimit, ForgetsSendersWhoseMinuteEnded) {
  Limited limited;
  const auto start = limited.clock.at;
  testing::internal::CaptureStdout();
  auto flood = [&](const std::string& prefix) {
    for (int n = 0; n < 1000; ++n) limited.answered(prefix + std::to_string(n) + "@x/r", "?");
  };
  flood("early");
  limited.clock.at = start + 30s;
  flood("late");
  EXPECT_EQ(limited.limit.senders(), 2000u);
  limited.clock.at = start + 60s;
  limited.answered("one@x", "?");
  EXPECT_EQ(limited.limit.senders(), 1001u) << "the first thousand's minute has ended";
  limited.clock.at = start + 90s;
  limited.answered("one@x", "?");
  EXPECT_EQ(limited.limit.senders(), 1u);
  testing::internal::GetCapturedStdout();
}

TEST(UnknownCommandLimit, OneBudgetForEveryWorkerAndTheReaderAtOnce) {
  Limited limited;
  std::atomic<int> answered = 0;
  testing::internal::CaptureStdout();
  {
    // The five workers' numbers and the reader's shortcut, all running at once.
    std::vector<std::jthread> callers;
    for (int n = 0; n < workerCount + 1; ++n) {
      callers.emplace_back([&, n] {
        for (int i = 0; i < 20; ++i) {
          std::string remote = "alice@example.org/r" + std::to_string(i % 3);
          answered += limited.answered(remote, "nonsense " + std::to_string(n), n % workerCount);
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), unknownCommandLimit::answersPerMinute);
  EXPECT_EQ(otherLines(testing::internal::GetCapturedStdout()),
            std::vector<std::string>{refusalLine("alice@example.org")});
}

TEST(Worker, AnswersUnknownCommandsUnderItsLimit) {
  Pool pool(1);
  testing::internal::CaptureStdout();
  // The queues hold five each: the requests go in while the answers come out.
  std::jthread requests([&pool] {
    for (int i = 0; i < 12; ++i) pool.com.put({"alice@example.org/phone", "nonsense"});
    pool.com.put({"alice@example.org/phone", "echo end"});
  });
  for (int i = 0; i < unknownCommandLimit::answersPerMinute; ++i) {
    EXPECT_EQ(pool.ans.take().message, unknownAnswer) << i;
  }
  EXPECT_EQ(pool.ans.take().message, "end ") << "more than ten unknown commands answered";
  EXPECT_EQ(otherLines(testing::internal::GetCapturedStdout()),
            std::vector<std::string>{refusalLine("alice@example.org")});
}
