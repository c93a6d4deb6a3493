#pragma once
// The service manager's notification socket, the datagram protocol of sd_notify(3): one
// datagram of newline-separated assignments ("READY=1", "STATUS=...", "WATCHDOG=1") per
// change of state. Without NOTIFY_SOCKET every call does nothing.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "os/unique_fd.h"

namespace os {

class ServiceNotifier {
 public:
  // From NOTIFY_SOCKET (a path, or an abstract address beginning with "@"), WATCHDOG_USEC and
  // WATCHDOG_PID, which it takes out of the environment, so that no child sees them; a
  // WATCHDOG_USEC out of range is ignored with one line on standard output. Main thread,
  // before any other thread starts.
  static ServiceNotifier FromEnvironment();

  // How often the manager wants "WATCHDOG=1": half of WATCHDOG_USEC, when that is from 200000
  // to 7200000000 (100 ms to an hour) and WATCHDOG_PID, if set, names this process.
  std::optional<std::chrono::microseconds> WatchdogInterval() const { return watchdog_; }

  // Sends `state` in one datagram, never waiting: when the manager's socket is full the
  // datagram is lost. Any thread; a failure is not noticed, as sd_notify(3)'s callers may
  // ignore it.
  void Notify(std::string_view state) const;

  // The assignment "STATUS=" + `text`, each control character of it (C0 and DEL) a "?": a line
  // feed would start an assignment of its own. Pure.
  static std::string Status(std::string_view text);

 private:
  UniqueFd fd_;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace os
