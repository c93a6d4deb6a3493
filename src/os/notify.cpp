#include "os/notify.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace os {
namespace {

std::optional<unsigned long long> number(const char* text) {
  if (!text) return std::nullopt;
  std::string_view digits(text);
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

ServiceNotifier ServiceNotifier::FromEnvironment() {
  ServiceNotifier notifier;
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  std::string path = socketPath ? socketPath : "";
  auto usec = number(std::getenv("WATCHDOG_USEC"));
  auto pid = number(std::getenv("WATCHDOG_PID"));
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);

  if (usec && *usec > 0 && (!pid || *pid == static_cast<unsigned long long>(::getpid()))) {
    notifier.watchdog_ = std::chrono::microseconds(*usec / 2);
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
  [[maybe_unused]] ssize_t n =
      ::sendto(fd_.get(), state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address_), addressLength_);
}

}  // namespace os
