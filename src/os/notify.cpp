#include "os/notify.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>

#include "os/diag.h"
#include "os/number.h"
#include "os/quote.h"

namespace os {
namespace {

// Half of WATCHDOG_USEC, from 100 ms to an hour: shorter is a busy loop of datagrams, and the
// bound above keeps every sum on the steady clock far from overflowing. Else the line to print.
std::expected<std::chrono::microseconds, std::string> watchdogInterval(std::string_view usec) {
  constexpr unsigned long long shortest = 200'000, longest = 7'200'000'000;
  if (auto value = WholeNumber(usec, shortest, longest)) {
    return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*value / 2));
  }
  return std::unexpected("WATCHDOG_USEC: want microseconds from " + std::to_string(shortest) +
                         " to " + std::to_string(longest) + ", got " + Quote(usec) +
                         "; the watchdog is off");
}

}  // namespace

ServiceNotifier ServiceNotifier::FromEnvironment() {
  ServiceNotifier notifier;
  auto take = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string text = value;
    ::unsetenv(name);
    return text;
  };
  std::string path = take("NOTIFY_SOCKET").value_or("");
  std::optional<std::string> usec = take("WATCHDOG_USEC");
  std::optional<std::string> pid = take("WATCHDOG_PID");

  // As sd_watchdog_enabled(3): a watchdog for another process is none of this one's.
  if (usec && (!pid || WholeNumber(*pid, 1, ~0ull) == static_cast<unsigned long long>(::getpid()))) {
    auto every = watchdogInterval(*usec);
    if (every) {
      notifier.watchdog_ = *every;
    } else {
      Diag(every.error());
    }
  }
  // sun_path holds the path with its NUL; an abstract address is "@" and the name, which
  // begins with a NUL on the wire and has none at its end.
  if (path.size() < 2 || path.size() >= sizeof notifier.address_.sun_path ||
      (path[0] != '/' && path[0] != '@')) {
    return notifier;
  }
  notifier.address_.sun_family = AF_UNIX;
  std::memcpy(notifier.address_.sun_path, path.data(), path.size());
  bool abstract = path[0] == '@';
  if (abstract) notifier.address_.sun_path[0] = '\0';
  notifier.addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                                   (abstract ? 0 : 1));
  notifier.fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return notifier;
}

std::string ServiceNotifier::Status(std::string_view text) {
  std::string out = "STATUS=";
  for (char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  return out;
}

void ServiceNotifier::Notify(std::string_view state) const {
  if (!fd_) return;
  // A manager that does not read must not hold up the caller: SIGTERM waits behind STOPPING=1.
  [[maybe_unused]] ssize_t n =
      ::sendto(fd_.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&address_), addressLength_);
}

}  // namespace os
