#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "command_msg.h"
#include "os/bounded_queue.h"
#include "os/diag.h"
#include "os/error.h"
#include "os/quote.h"
#include "os/spawn.h"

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

TEST(Quote, BackslashEscapesAndNonAsciiKept) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xD0\xBF\xD1\x80\xD0\xB8", "\"\xD0\xBF\xD1\x80\xD0\xB8\""},  // Cyrillic kept
      {"\xF0\x9F\x90\xA6", "\"\xF0\x9F\x90\xA6\""},                  // four-byte kept
      {"\xC2\x85", R"("\u0085")"},                                  // C1 control
      {"\xC2\xA0", "\"\xC2\xA0\""},
      {"\xFF", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},                   // cut sequence
      {"\xC0\xAF", R"("\xc0\xaf")"},             // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},     // surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::quote(c.text), c.want) << c.want;
  }
}
