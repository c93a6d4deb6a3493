#include "worker.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
constexpr auto shortWait = 300ms;

// Workers run forever, so their queues are never freed.
struct Pool {
  commandQueue& com = *new commandQueue(5);
  commandQueue& ans = *new commandQueue(5);

  explicit Pool(int workers, int firstNum = 0) {
    for (int n = firstNum; n < firstNum + workers; ++n) {
      std::thread(worker, n, std::ref(com), std::ref(ans), shortWait).detach();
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

TEST(Worker, ASlowCommandNeverHoldsUpThePutter) {
  // Answers that come at once may be made on the putting thread; "wait" must not be, or the
  // echo put after it would be answered only after the wait.
  Pool pool(2);
  pool.com.put({"a", "wait"});
  pool.com.put({"b", "echo x"});
  EXPECT_EQ(pool.ans.take().message, "x ");
  EXPECT_EQ(pool.ans.take().message, "worker sleep 10s");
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
