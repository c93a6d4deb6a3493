// TCP transport: name lookup, connect, keep-alive, blocking reads that wait in poll and
// blocking writes.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "os/unique_fd.h"
#include "xmpp/net.h"
#include "xmpp/transport.h"

namespace xmpp {
namespace {

// How long a close waits for room for its last bytes.
constexpr auto closeWait = std::chrono::milliseconds(200);

class tcpTransport final : public Transport {
 public:
  explicit tcpTransport(os::UniqueFd fd) : fd_(std::move(fd)) {}

  std::expected<std::size_t, os::Error> read(char* buf, std::size_t size) override {
    for (;;) {
      // Under load the bytes are usually there already: poll only when they are not.
      ssize_t n = ::recv(fd_.get(), buf, size, MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(os::ErrnoError("read tcp", errno, os::Error::Kind::closed));
      }
      pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
        return std::unexpected(os::ErrnoError("read tcp", errno, os::Error::Kind::closed));
      }
    }
  }

  std::expected<void, os::Error> write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os::ErrnoError("write tcp", errno, os::Error::Kind::closed));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::size_t pending() const override {
    int waiting = 0;
    if (::ioctl(fd_.get(), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<std::size_t>(waiting);
  }

  // A link that reads on takes the last bytes within a moment; one that reads nothing is
  // closed without them.
  void close(std::string_view last) override {
    auto deadline = std::chrono::steady_clock::now() + closeWait;
    while (!last.empty()) {
      ssize_t n = ::send(fd_.get(), last.data(), last.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        last.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = fd_.get(), .events = POLLOUT, .revents = 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
    }
    abort();
  }

  // shutdown, not close: it wakes a reader in poll and fails a writer in send, and the
  // descriptor stays valid for both.
  void abort() override { ::shutdown(fd_.get(), SHUT_RDWR); }

  bool encrypted() const override { return false; }

 private:
  os::UniqueFd fd_;
};

void keepAlive(int fd) {
  // A peer that vanished without a word is found after 60 s idle + 3 probes 10 s apart.
  int on = 1, idle = 60, interval = 10, count = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

struct addrInfoDeleter {
  void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};

// A connected socket to host:port, trying each address the lookup gives.
std::expected<os::UniqueFd, os::Error> connectTo(const std::string& address) {
  hostPort target = splitHostPort(address);
  std::string what = "dial tcp " + address;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  // An empty host is the local host, as in ":5222".
  int rc = ::getaddrinfo(target.host.empty() ? nullptr : target.host.c_str(),
                         target.port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? os::ErrnoText(errno) : ::gai_strerror(rc);
    return std::unexpected(
        os::Error(what + ": lookup " + target.host + ": " + os::LowerInitial(reason)));
  }
  std::unique_ptr<addrinfo, addrInfoDeleter> owner(found);
  int lastError = ECONNREFUSED;
  for (addrinfo* info = found; info; info = info->ai_next) {
    os::UniqueFd fd(::socket(info->ai_family, info->ai_socktype | SOCK_CLOEXEC, info->ai_protocol));
    if (!fd) {
      lastError = errno;
      continue;
    }
    while (::connect(fd.get(), info->ai_addr, info->ai_addrlen) != 0) {
      if (errno == EINTR) continue;
      lastError = errno;
      fd.reset();
      break;
    }
    if (!fd) continue;
    keepAlive(fd.get());
    return fd;
  }
  return std::unexpected(os::ErrnoError(what, lastError));
}

}  // namespace

std::expected<std::unique_ptr<Transport>, os::Error> dialTcp(const std::string& address) {
  std::optional<std::string> proxy = proxyFor(address);
  auto fd = connectTo(proxy ? *proxy : address);
  if (!fd) return std::unexpected(fd.error());
  if (proxy) {
    if (auto tunnel = connectTunnel(fd->get(), address); !tunnel) {
      return std::unexpected(tunnel.error());
    }
  }
  return std::make_unique<tcpTransport>(std::move(*fd));
}

}  // namespace xmpp
