#include "worker.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
constexpr auto shortWait = 300ms;

// Workers run forever, so their queues, table and slots are never freed.
struct Pool {
  commandQueue& com = *new commandQueue(5);
  commandQueue& ans = *new commandQueue(5);
  const works::Table& commands = *new works::Table(works::Works(shortWait));
  workerSlots& slots = *new workerSlots;

  explicit Pool(int workers, int firstNum = 0) {
    for (int n = firstNum; n < firstNum + workers; ++n) {
      std::thread(worker, n, std::ref(com), std::ref(ans), std::cref(commands), std::ref(slots))
          .detach();
    }
  }
};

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
