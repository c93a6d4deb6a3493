#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <latch>
#include <mutex>
#include <thread>

#include "command_msg.h"
#include "os/bounded_queue.h"
#include "os/diag.h"
#include "os/error.h"
#include "os/quote.h"
#include "os/spawn.h"
#include "test_text.h"

TEST(DiagRender, FollowsTheLineConventions) {
  std::vector<commandMsg> two{{"alice", "uname -a"}, {"bob/home", ""}};
  EXPECT_EQ(os::render("Worker = ", 2, "message= ", "echo hi"), "Worker =  2 message=  echo hi");
  EXPECT_EQ(os::render(commandMsg{"alice", "uname -a"}), "{alice uname -a}");
  EXPECT_EQ(os::render(two), "[{alice uname -a} {bob/home }]");
  EXPECT_EQ(os::render(std::vector<commandMsg>{}), "[]");
  EXPECT_EQ(os::render(std::optional<os::Error>{}), "<nil>");
  EXPECT_EQ(os::render(os::Error("EOF"), -7u, -7), "EOF 4294967289 -7");
}

TEST(ErrorText, SystemDescriptionsAreLowerCaseExceptAcronyms) {
  EXPECT_EQ(os::errnoError("open /x", ENOENT).text(), "open /x: no such file or directory");
  EXPECT_EQ(os::errnoText(EISDIR), "is a directory");
  EXPECT_EQ(os::signalText(SIGKILL), "killed");
  EXPECT_EQ(os::signalText(SIGSEGV), "segmentation fault");
  EXPECT_EQ(os::signalText(SIGXCPU), "CPU time limit exceeded");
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

namespace {

// A queue served by one consumer, with a record of where each item was handled.
struct Served {
  struct Handled {
    int consumer, item;
    std::thread::id on;
  };
  os::BoundedQueue<int>& queue = *new os::BoundedQueue<int>(5);  // the consumer never ends
  std::mutex mutex;
  std::vector<Handled> handled;
  std::latch inSlow{1}, release{1};  // item 3 holds its handler until released

  explicit Served(int consumer) {
    std::thread([this, consumer] {
      queue.serve(
          consumer,
          [this](int id, int item) {
            if (item == 3) {
              inSlow.count_down();
              release.wait();
            }
            std::lock_guard lock(mutex);
            handled.push_back({id, item, std::this_thread::get_id()});
          },
          [](int item) { return item % 2 == 0; });
    }).detach();
  }

  Handled next() {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!handled.empty()) {
          Handled h = handled.front();
          handled.erase(handled.begin());
          return h;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "nothing was handled";
    return {};
  }
};

}  // namespace

TEST(BoundedQueue, AWaitingConsumerIsStoodInForQuickItemsOnly) {
  Served served(7);
  auto here = std::this_thread::get_id();
  // Until the consumer is waiting, quick items still go to its own thread.
  Served::Handled h{};
  for (int i = 0; i < 2000 && h.on != here; ++i) {
    served.queue.put(2);
    h = served.next();
  }
  EXPECT_EQ(h.on, here);
  EXPECT_EQ(h.consumer, 7);

  served.queue.put(1);
  h = served.next();
  EXPECT_NE(h.on, here) << "a slow item ran on the producer's thread";
  EXPECT_EQ(h.item, 1);

  // While the consumer is busy, a quick item waits for it instead of running beside it.
  served.queue.put(3);
  served.inSlow.wait();
  served.queue.put(4);
  served.release.count_down();
  EXPECT_EQ(served.next().item, 3);
  h = served.next();
  EXPECT_EQ(h.item, 4);
  EXPECT_NE(h.on, here);
}

TEST(BoundedQueue, StandInsKeepOneConsumerSerialAndInOrder) {
  constexpr int producers = 4, perProducer = 2000;
  auto& queue = *new os::BoundedQueue<int>(5);
  auto& seen = *new std::vector<int>;  // written by whichever thread handles, never two at once
  std::atomic<int> inside{0}, total{0};
  std::thread([&] {
    queue.serve(
        0,
        [&](int, int item) {
          EXPECT_EQ(inside.fetch_add(1), 0) << "two items handled at once";
          seen.push_back(item);
          inside.fetch_sub(1);
          total.fetch_add(1);
        },
        [](int) { return true; });
  }).detach();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&queue, p] {
      for (int i = 0; i < perProducer; ++i) queue.put(p * perProducer + i);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 10000 && total.load() < producers * perProducer; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(total.load(), producers * perProducer);
  std::vector<int> next(producers);
  for (int item : seen) {
    int p = item / perProducer;
    EXPECT_EQ(item, p * perProducer + next[p]) << "out of put order";
    next[p] = item - p * perProducer + 1;
  }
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
    EXPECT_BYTES(os::quote(c.input), c.want) << "input " << escaped(c.input);
  }
}
