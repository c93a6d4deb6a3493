#pragma once
// The flows of control: names where they start, so that a debugger, `top -H` and a
// sanitizer's report say which thread is which and a contract such as "the reader only" can
// be asserted; and one CPU for threads that hand work to each other all the time.

#include <atomic>
#include <string_view>

namespace os {

// Names the calling thread (at most 15 bytes, as the kernel keeps them).
void NameThread(std::string_view name);

// Whether the calling thread was named `name`; for assertions.
bool OnThread(std::string_view name);

// A CPU that a group of threads shares: a hand-over between them is then a switch on that
// CPU, not the wake-up of another, which on an idle machine takes longer than the work handed
// over. Any thread.
class SharedCpu {
 public:
  // Keeps the calling thread on the group's CPU, the one the first thread to join ran on. Where
  // the CPU set forbids it the thread stays free: only speed is at stake.
  void Join();

 private:
  std::atomic<int> cpu_{-1};
};

}  // namespace os
