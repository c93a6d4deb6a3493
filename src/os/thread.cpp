/*
 * Keeps each thread's name in thread-local storage, so OnThread compares without a system call,
 * and settles a group's CPU through one atomic.
 */
#include "os/thread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>

namespace os {
namespace {

// The kernel's limit: 15 bytes and the NUL.
thread_local char ownName[16] = "";

}  // namespace

void NameThread(std::string_view name) {
  std::size_t length = std::min(name.size(), sizeof ownName - 1);
  std::memcpy(ownName, name.data(), length);
  ownName[length] = '\0';
  ::pthread_setname_np(::pthread_self(), ownName);
}

bool OnThread(std::string_view name) { return std::string_view(ownName) == name; }

void SharedCpu::Join() {
  int mine = ::sched_getcpu();
  int expected = -1;
  // The first thread swaps -1 for its CPU, say 3; a later one on 5 fails the exchange and loads 3.
  if (mine < 0 || !cpu_.compare_exchange_strong(expected, mine)) mine = cpu_.load();
  if (mine < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(mine, &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace os
