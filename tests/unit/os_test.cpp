#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_msg.h"
#include "os/bounded_queue.h"
#include "os/diag.h"
#include "os/error.h"
#include "os/notify.h"
#include "os/quote.h"
#include "os/spawn.h"
#include "test_text.h"

TEST(DiagRender, FollowsTheLineConventions) {
  std::vector<commandMsg> two{{"alice", "uname -a"}, {"bob/home", ""}};
  EXPECT_EQ(os::Render("Worker = ", 2, "message= ", "echo hi"), "Worker =  2 message=  echo hi");
  EXPECT_EQ(os::Render(commandMsg{"alice", "uname -a"}), "{alice uname -a}");
  EXPECT_EQ(os::Render(two), "[{alice uname -a} {bob/home }]");
  EXPECT_EQ(os::Render(std::vector<commandMsg>{}), "[]");
  EXPECT_EQ(os::Render(std::optional<os::Error>{}), "<nil>");
  EXPECT_EQ(os::Render(os::Error("EOF"), -7u, -7), "EOF 4294967289 -7");
}

TEST(ErrorText, SystemDescriptionsAreLowerCaseExceptAcronyms) {
  EXPECT_EQ(os::ErrnoError("open /x", ENOENT).text(), "open /x: no such file or directory");
  EXPECT_EQ(os::ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(os::SignalText(SIGKILL), "killed");
  EXPECT_EQ(os::SignalText(SIGSEGV), "segmentation fault");
  EXPECT_EQ(os::SignalText(SIGXCPU), "CPU time limit exceeded");
}

TEST(BoundedQueue, PutBlocksWhileFullAndOrderIsKept) {
  os::BoundedQueue<int> queue(2);
  std::atomic<int> done{0};
  std::thread producer([&] {
    for (int i = 1; i <= 3; ++i) {
      queue.put(i);
      done = i;
    }
  });
  // The third put cannot finish until something is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(queue.take(), 1);
  producer.join();
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(queue.take(), 2);
  EXPECT_EQ(queue.take(), 3);
}

// The sender's batch: what the queue holds when it takes, never what producers waiting on the
// full queue put while it takes, so that a batch and the pipeline behind it stay bounded.
TEST(BoundedQueue, TakeAllTakesWhatIsThereAndNothingPutWhileItTakes) {
  os::BoundedQueue<int> queue(2);
  std::vector<int> batch;
  queue.takeAll(batch);
  EXPECT_TRUE(batch.empty());
  queue.put(1);
  queue.put(2);
  std::thread third([&] { queue.put(3); });
  std::thread fourth([&] { queue.put(4); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both wait on the full queue
  batch = {0};
  queue.takeAll(batch);
  EXPECT_EQ(batch, (std::vector<int>{0, 1, 2}));
  third.join();
  fourth.join();
  batch.clear();
  queue.takeAll(batch);
  std::sort(batch.begin(), batch.end());
  EXPECT_EQ(batch, (std::vector<int>{3, 4}));
  EXPECT_TRUE(queue.empty());
}

TEST(BoundedQueue, TryPutRefusesWhenFullAndAwaitItemLeavesTheItem) {
  os::BoundedQueue<int> queue(1);
  EXPECT_TRUE(queue.empty());
  int item = 1;
  EXPECT_TRUE(queue.tryPut(item));
  int refused = 2;
  EXPECT_FALSE(queue.tryPut(refused));
  EXPECT_EQ(refused, 2) << "a refused item must stay with the caller";
  queue.awaitItem();  // returns at once, and takes nothing
  EXPECT_FALSE(queue.empty());
  EXPECT_EQ(queue.take(), 1);
  EXPECT_TRUE(queue.empty());

  // A consumer waiting in awaitItem wakes for the next put.
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    queue.awaitItem();
    woke = true;
  });
  queue.put(3);
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(queue.take(), 3);
}

TEST(BoundedQueue, ManyConsumersTakeEachItemOnce) {
  constexpr int consumers = 5, producers = 3, perProducer = 2000;
  os::BoundedQueue<int> queue(5);
  std::mutex mutex;
  std::vector<int> seen;
  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&] {
      for (int item; (item = queue.take()) >= 0;) {
        std::lock_guard lock(mutex);
        seen.push_back(item);
      }
    });
  }
  std::vector<std::thread> putters;
  for (int p = 0; p < producers; ++p) {
    putters.emplace_back([&queue, p] {
      for (int i = 0; i < perProducer; ++i) queue.put(p * perProducer + i);
    });
  }
  for (auto& t : putters) t.join();
  for (int c = 0; c < consumers; ++c) queue.put(-1);  // one end mark each
  for (auto& t : threads) t.join();
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(producers * perProducer));
  for (int i = 0; i < producers * perProducer; ++i) EXPECT_EQ(seen[i], i);
}

// Printable means general category L, M, N, P or S (and the ASCII space); every other character
// could hide or reorder the text around it in a log.
TEST(Quote, EscapesAllButPrintableCharacters) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82", "\"\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82\""},
      {"\xD0\xBF\xD1\x80\xD0\xB8", "\"\xD0\xBF\xD1\x80\xD0\xB8\""},  // Cyrillic kept
      {"\xF0\x9F\x90\xA6", "\"\xF0\x9F\x90\xA6\""},                  // four-byte kept
      {"e\xCC\x81", "\"e\xCC\x81\""},                          // combining acute accent, Mn
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},            // emoji, So
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                    // U+FFFD, So
      {"\xC2\xA1\xC2\xAE\xCD\xB7", "\"\xC2\xA1\xC2\xAE\xCD\xB7\""},  // beside gaps in the table
      {"\xF3\xA0\x84\x80", "\"\xF3\xA0\x84\x80\""},            // U+E0100 variation selector, Mn
      {"\xC2\x80\xC2\x85\xC2\x9F", R"("\u0080\u0085\u009f")"},  // C1 controls
      {"\xC2\xAD", R"("\u00ad")"},                              // soft hyphen, Cf
      {"\xD8\x9C", R"("\u061c")"},                              // Arabic letter mark, Cf
      {"\xE2\x80\x8B", R"("\u200b")"},                          // zero width space, Cf
      {"\xE2\x80\xAE", R"("\u202e")"},                          // right-to-left override, Cf
      {"\xEF\xBB\xBF", R"("\ufeff")"},                          // byte order mark, Cf
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                  // language tag, Cf
      {"\xC2\xA0", R"("\u00a0")"},                              // no-break space, Zs
      {"\xE3\x80\x80", R"("\u3000")"},                          // ideographic space, Zs
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},        // Zl, Zp
      {"\xEE\x80\x80", R"("\ue000")"},                          // private use, Co
      {"\xF3\xB0\x80\x80\xF4\x8F\xBF\xBD", R"("\U000f0000\U0010fffd")"},  // Co planes 15, 16
      {"\xCD\xB8", R"("\u0378")"},                              // unassigned, Cn
      {"\xF1\x90\x80\x80", R"("\U00050000")"},                  // unassigned plane, Cn
      {"\xEF\xBF\xBE\xF4\x8F\xBF\xBF", R"("\ufffe\U0010ffff")"},  // noncharacters, Cn
      {"a\xE2\x80\xAE" "b\xE2\x80\x8B" "c\xC2\xA0", R"("a\u202eb\u200bc\u00a0")"},
      {"\xFF", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},                        // cut sequence
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_BYTES(os::Quote(c.input), c.want) << "input " << escaped(c.input);
  }
}

// The status text is the part of a notification a chat server can write (the bound address):
// it must stay one assignment, whatever it holds.
TEST(ServiceNotifierStatus, IsOneAssignmentWhateverTheText) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"online as bot@localhost", "STATUS=online as bot@localhost"},
      {"online as bot\nWATCHDOG=trigger\nSTATUS=forged@localhost",
       "STATUS=online as bot?WATCHDOG=trigger?STATUS=forged@localhost"},
      {std::string("\r\t\0\x1f\x7f", 5), "STATUS=?????"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "STATUS=caf\xC3\xA9 \xE2\x9C\x93"},
      {"", "STATUS="},
  };
  for (const Case& c : cases) {
    EXPECT_BYTES(os::ServiceNotifier::Status(c.text), c.want) << "text " << escaped(c.text);
  }
}

// The manager's watchdog wants "WATCHDOG=1" every half WATCHDOG_USEC. Only 100 ms to an hour is
// taken: a shorter one is a busy loop of datagrams, a longer one overflows the clock's
// arithmetic. Anything else turns the watchdog off with one line.
TEST(ServiceNotifierWatchdog, HalfOfWatchdogUsecFrom100MillisecondsToAnHour) {
  using std::chrono::microseconds;
  struct Case {
    const char* usec;
    std::optional<microseconds> want;  // nullopt: no watchdog, and the line says why
  } cases[] = {
      {"1", std::nullopt},
      {"199999", std::nullopt},
      {"200000", microseconds(100'000)},
      {"200001", microseconds(100'000)},
      {"7200000000", std::chrono::hours(1)},
      {"7200000001", std::nullopt},
      {"7200000002", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"-400000", std::nullopt},
      {" 400000", std::nullopt},
      {"4e5", std::nullopt},
      {"400000\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.usec));
    ::setenv("WATCHDOG_USEC", c.usec, 1);
    testing::internal::CaptureStdout();
    const os::ServiceNotifier notifier = os::ServiceNotifier::FromEnvironment();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr) << "left for children to see";
    EXPECT_EQ(notifier.WatchdogInterval(), c.want);
    if (c.want) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_BYTES(printed, "WATCHDOG_USEC: want microseconds from 200000 to 7200000000, got " +
                                os::Quote(c.usec) + "; the watchdog is off\n");
    }
  }
}

// WATCHDOG_PID names the process the watchdog is for; another process's is not taken, and not
// worth a line. Unset, the watchdog is off without a word.
TEST(ServiceNotifierWatchdog, OnlyThisProcesssWatchdogIsTaken) {
  struct Case {
    const char* usec;  // null: unset
    std::string pid;   // empty: unset
    bool on;
  } cases[] = {
      {"400000", std::to_string(::getpid()), true},
      {"400000", std::to_string(::getpid() + 1), false},
      {"400000", "", true},
      {nullptr, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "unset") + " for " + c.pid);
    c.usec ? ::setenv("WATCHDOG_USEC", c.usec, 1) : ::unsetenv("WATCHDOG_USEC");
    c.pid.empty() ? ::unsetenv("WATCHDOG_PID") : ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    testing::internal::CaptureStdout();
    const os::ServiceNotifier notifier = os::ServiceNotifier::FromEnvironment();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(notifier.WatchdogInterval().has_value(), c.on);
    EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
  }
}
