// TCP transport: name lookup, connect, keep-alive, blocking reads that wait in poll, and the
// held bytes that every layer above hands down in order.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "os/unique_fd.h"
#include "xmpp/net.h"
#include "xmpp/transport.h"

namespace xmpp {
namespace {

// Bytes wait in held_ until someone sends them. Whoever holds writeMutex_ sends what is held
// before it lets go: a writer marks itself active and looks at held_ again after each send,
// so bytes added while it writes are never left behind. The reader sends held bytes only
// without waiting, and only while no other thread writes; what the socket does not take then
// waits for room in the reader's poll, or for the next writer, which sends it first.
class tcpTransport final : public Transport {
 public:
  explicit tcpTransport(os::UniqueFd fd) : fd_(std::move(fd)) {}

  std::expected<std::size_t, os::Error> read(char* buf, std::size_t size) override {
    auto mine = sendHeldNow();
    if (!mine) return std::unexpected(mine.error());
    for (;;) {
      // Under load the bytes are usually there already: poll only when they are not.
      ssize_t n = ::recv(fd_.get(), buf, size, MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(os::ErrnoError("read tcp", errno, os::Error::Kind::closed));
      }
      short events = static_cast<short>(POLLIN | (*mine ? POLLOUT : 0));
      pollfd p{.fd = fd_.get(), .events = events, .revents = 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
        return std::unexpected(os::ErrnoError("read tcp", errno, os::Error::Kind::closed));
      }
      if (p.revents & POLLOUT) {
        mine = sendHeldNow();
        if (!mine) return std::unexpected(mine.error());
      }
    }
  }

  std::expected<void, os::Error> write(std::string_view bytes) override {
    std::lock_guard lock(writeMutex_);
    std::string out;
    {
      std::lock_guard held(heldMutex_);
      writerActive_ = true;
      if (!held_.empty()) {
        out = std::exchange(held_, {});
        out += bytes;
        bytes = out;
      }
    }
    auto sent = sendAll(bytes);
    std::unique_lock held(heldMutex_);
    for (;;) {
      if (!sent) held_.clear();  // the link is gone; nothing held will ever leave
      if (held_.empty()) {
        writerActive_ = false;
        backlogged_ = false;
        return sent;
      }
      out = std::exchange(held_, {});
      held.unlock();
      sent = sendAll(out);
      held.lock();
    }
  }

  void hold(std::string_view bytes) override {
    std::lock_guard held(heldMutex_);
    held_ += bytes;
  }

  std::expected<void, os::Error> flush() override { return write({}); }

  std::expected<bool, os::Error> flushNow() override {
    auto mine = sendHeldNow();
    if (!mine) return std::unexpected(mine.error());
    std::lock_guard held(heldMutex_);
    return held_.empty();
  }

  std::expected<bool, os::Error> flushBy(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(writeMutex_, std::defer_lock);
    std::unique_lock held(heldMutex_);
    for (;;) {
      if (held_.empty() || writerActive_) return true;
      if (lock.try_lock()) break;
      // A writer about to take what is held, or one letting go: look again in a moment.
      held.unlock();
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
      held.lock();
    }
    writerActive_ = true;
    std::expected<bool, os::Error> pass;
    // Bytes held meanwhile go too: nobody else will send them while this thread is the writer.
    while ((pass = sendHeldPass(held)) && !held_.empty()) {
      if (*pass) continue;
      held.unlock();
      bool room = awaitRoom(deadline);
      held.lock();
      if (!room) break;
    }
    writerActive_ = false;
    if (!pass) return std::unexpected(pass.error());
    backlogged_ = !held_.empty();
    return held_.empty();
  }

  bool backlogged() const override { return backlogged_.load(std::memory_order_relaxed); }

  std::size_t unreadInput() const override {
    int waiting = 0;
    if (::ioctl(fd_.get(), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<std::size_t>(waiting);
  }

  // shutdown, not close: it wakes a reader in poll, and the descriptor stays valid for it.
  // A send in progress ends at once on a healthy link, one stuck on a full socket never does:
  // after a short wait the shutdown goes ahead and makes that writer fail.
  void close() override {
    std::unique_lock lock(writeMutex_, std::defer_lock);
    for (int tries = 0; tries < 100 && !lock.try_lock(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (lock) {
      std::string out;
      {
        std::lock_guard held(heldMutex_);
        out = std::exchange(held_, {});
      }
      (void)sendSome(out);
    }
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  bool encrypted() const override { return false; }

 private:
  // Reader only: sends what is held as far as the socket takes it now. True when bytes are
  // left that only the reader will send (no writer is active): it then waits for room too.
  std::expected<bool, os::Error> sendHeldNow() {
    std::unique_lock held(heldMutex_);
    if (held_.empty() || writerActive_) return false;
    std::unique_lock lock(writeMutex_, std::try_to_lock);
    if (!lock) return true;  // a writer is letting go: look again when there is room
    writerActive_ = true;
    auto pass = sendHeldPass(held);
    writerActive_ = false;
    if (!pass) return std::unexpected(pass.error());
    backlogged_ = !held_.empty();
    return !held_.empty();
  }

  // Under writeMutex_ as the active writer, with `held` locked (and locked again on return):
  // what is held, as far as the socket takes it now; what it does not take goes back in front
  // of what was held meanwhile. True when it took everything; on failure nothing stays held.
  std::expected<bool, os::Error> sendHeldPass(std::unique_lock<std::mutex>& held) {
    std::string out = std::exchange(held_, {});
    held.unlock();
    auto sent = sendSome(out);
    held.lock();
    if (!sent) {
      held_.clear();  // the link is gone; nothing held will ever leave
      return std::unexpected(sent.error());
    }
    held_.insert(0, out, *sent, std::string::npos);
    return *sent == out.size();
  }

  // Under writeMutex_. Waits for the peer as long as it takes.
  std::expected<void, os::Error> sendAll(std::string_view bytes) {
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

  // Whether the socket has room for more before `deadline`.
  bool awaitRoom(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{.fd = fd_.get(), .events = POLLOUT, .revents = 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  // Under writeMutex_. What the socket takes without waiting: the count of bytes sent.
  std::expected<std::size_t, os::Error> sendSome(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return std::unexpected(os::ErrnoError("write tcp", errno, os::Error::Kind::closed));
      }
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  os::UniqueFd fd_;
  std::mutex writeMutex_;  // the right to send
  std::mutex heldMutex_;   // held_ and writerActive_
  std::string held_;
  bool writerActive_ = false;  // someone under writeMutex_ will send held_ before letting go
  std::atomic<bool> backlogged_ = false;  // held bytes the socket refused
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
