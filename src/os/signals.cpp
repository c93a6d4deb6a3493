#include "os/signals.h"

#include <pthread.h>

#include <csignal>

namespace os {
namespace {

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);  // how supervisors and containers stop a process
  return set;
}

}  // namespace

InterruptChannel::InterruptChannel() {
  sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int InterruptChannel::receive() {
  sigset_t set = interruptSet();
  int sig = 0;
  sigwait(&set, &sig);  // fails only for an invalid set
  return sig;
}

}  // namespace os
