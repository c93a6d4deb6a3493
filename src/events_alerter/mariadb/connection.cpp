// The connection's set-up over MariaDB Connector/C, and the read hook that feeds the
// connection's wireWatcher and acts on what it tells.

#include "events_alerter/mariadb/connection.h"

#include <mysql.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>

#include "events_alerter/mariadb/link.h"
#include "os/file.h"

// Connector/C's read and write hook, exported for its trace plugin but in no header (checked
// against 3.3.20; CMake fails the build without it). Should its signature change, the watcher
// misreads the server's bytes: second switches, empty packets and unknown methods go unseen.
extern "C" int ma_pvio_register_callback(
    my_bool add, void (*hook)(int mode, MYSQL* mysql, const unsigned char* data, size_t size));

namespace events_alerter {
namespace {

constexpr const char* linkKey = "tallybird.link";
bool fallbackRegistered = false;  // set once, in initLibrary()
bool tlsCheckRegistered = false;  // likewise

// Connector/C waits for its non-blocking socket through this hook when one is set, with the
// connect, read or write timeout. Its own wait reports a failed connect with the errno of
// connect() itself (EINPROGRESS); here the socket's pending error becomes errno, so the
// message carries the real reason.
int waitForSocket(my_socket fd, my_bool forRead, int timeout) {
  pollfd p{fd, static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
  int ready;
  do {
    ready = poll(&p, 1, timeout);
  } while (ready < 0 && errno == EINTR);
  // The library reports an expired wait as a lost connection; errno tells the two apart.
  if (ready == 0) errno = ETIMEDOUT;
  if (ready > 0 && !forRead) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
      errno = err;
      return -1;
    }
  }
  return ready;
}

std::string joinHostPort(const std::string& host, unsigned port) {
  bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string addressText(const sockaddr_storage& addr) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return joinHostPort(ip, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
  return joinHostPort(ip, ntohs(in6->sin6_port));
}

// "local->peer" of a connected socket, the way a broken read names its connection.
std::string socketEnds(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return "";
  }
  return addressText(local) + "->" + addressText(peer);
}

// Connector/C would refuse an unknown method (or answer an empty name with a stand-in of its
// own); told here, before it parses the greeting, it hands such a greeting to our plugin.
void chooseFallback(dbLink& link, const greetingOffer& offer) {
  if (!fallbackRegistered || !fallbackAnswers(offer)) return;
  link.fallback.chosen = true;
  link.fallback.method = offer.method;
  link.fallback.nonce = offer.data.substr(0, 20);
  mysql_optionsv(link.mysql.get(), MYSQL_DEFAULT_AUTH, fallbackAuth);
  std::string allowed = std::string(allowedAuth) + "," + fallbackAuth;
  mysql_optionsv(link.mysql.get(), MARIADB_OPT_RESTRICTED_AUTH, allowed.c_str());
}

void act(dbLink& link, const wireEvent& event) {
  switch (event.kind) {
    case wireEvent::Kind::greeting:
      link.facts.greeted = true;  // the greeting names its method itself
      if (event.offer) {
        link.facts.tlsOffered = event.offer->tls;
        chooseFallback(link, *event.offer);
      }
      break;
    case wireEvent::Kind::emptyPacket:
      link.facts.emptyPacket = true;
      break;
    case wireEvent::Kind::serverKey:
      // Connector/C asks for the server's key when it cannot read the pinned one; the socket
      // is shut before the password can go out encrypted with the server's.
      if (link.keyFile) {
        link.facts.keyRefused = true;
        shutdown(mysql_get_socket(link.mysql.get()), SHUT_RDWR);
      }
      break;
    case wireEvent::Kind::authSwitch:
    case wireEvent::Kind::secondSwitch:
      link.facts.lastSwitch = event.method;
      // The fallback answers the greeting only; a switch naming it is refused like any other.
      if (link.fallback.chosen) {
        mysql_optionsv(link.mysql.get(), MARIADB_OPT_RESTRICTED_AUTH, allowedAuth);
      }
      if (event.kind == wireEvent::Kind::secondSwitch) {
        // One switch is all the protocol allows: the socket is shut before Connector/C can
        // answer the second.
        link.facts.secondSwitch = true;
        shutdown(mysql_get_socket(link.mysql.get()), SHUT_RDWR);
      }
      break;
  }
}

void watchWire(int mode, MYSQL* mysql, const unsigned char* data, size_t size) {
  // Mode 0 is a read; a failed read reports (size_t)-1.
  if (mode != 0 || !mysql || size == 0 || size > SSIZE_MAX) return;
  dbLink* link = linkOf(mysql);
  if (!link) return;
  for (const wireEvent& event : link->watcher.take({reinterpret_cast<const char*>(data), size})) {
    act(*link, event);
  }
}

// mysql_init() initialises the library on first use, which is not thread-safe; nor is
// adding a hook or a plugin.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    mysql_library_init(0, nullptr, nullptr);
    ma_pvio_register_callback(1, watchWire);
    fallbackRegistered = registerFallback();
    tlsCheckRegistered = registerTlsCheck();  // without it, open() refuses to need TLS
  });
}

// Connector/C takes a pinned key or trusted certificates only as a file name, and falls back
// to asking the server for a key it cannot read; a memory file of the link's own, holding
// what was read at start-up, cannot go missing or change. Its name is the one /proc gives it.
std::expected<std::string, os::Error> memoryFile(os::UniqueFd& file, const char* name,
                                                 std::string_view what, const std::string& text) {
  file.reset(memfd_create(name, MFD_CLOEXEC));
  if (!file) return std::unexpected(os::ErrnoError(std::string(what) + ": memfd_create", errno));
  if (!os::WriteAll(file.get(), text)) {
    return std::unexpected(os::ErrnoError(std::string(what) + ": write", errno));
  }
  return "/proc/self/fd/" + std::to_string(file.get());
}

// TLS required, on the roots given or the system's, TLS 1.2 at least; the certificate check
// itself is tls.cpp's.
std::expected<void, os::Error> requireTls(dbLink& link, const dbTarget& target) {
  if (!tlsCheckRegistered) {
    return std::unexpected(
        dialError(link.facts.dial, "tls: the server's certificate could not be checked"));
  }
  MYSQL* m = link.mysql.get();
  my_bool on = 1;
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
  link.tls.host = target.host;
  if (!target.tlsCa.empty()) {
    auto caFile =
        memoryFile(link.caFile, "tallybird-db-tls-ca", "trusted certificates", target.tlsCa);
    if (!caFile) return std::unexpected(caFile.error());
    mysql_optionsv(m, MYSQL_OPT_SSL_CA, caFile->c_str());
    return {};
  }
  // Connector/C would find the same roots by itself, but skips its own check of the name then.
  trustRoots roots = systemRoots();
  if (!roots.file.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CA, roots.file.c_str());
  if (!roots.dir.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CAPATH, roots.dir.c_str());
  return {};
}

}  // namespace

dbLink* linkOf(MYSQL* mysql) {
  void* found = nullptr;
  mysql_get_optionv(mysql, MARIADB_OPT_USERDATA, const_cast<char*>(linkKey), &found);
  return static_cast<dbLink*>(found);
}

void dbLink::closer::operator()(st_mysql* mysql) const noexcept {
  // mysql_close() forgets the key path's copy (Connector/C 3.3); setting none frees it.
  mysql_optionsv(mysql, MYSQL_SERVER_PUBLIC_KEY, nullptr);
  mysql_close(mysql);
}

dbConnection::dbConnection(std::shared_ptr<dbLink> link) : link_(std::move(link)) {}

std::expected<dbConnection, os::Error> dbConnection::open(const dbTarget& target) {
  initLibrary();
  auto link = std::make_shared<dbLink>();
  link->facts.dial = joinHostPort(target.host, target.port);
  link->mysql.reset(mysql_init(nullptr));
  if (!link->mysql) return std::unexpected(os::Error("mysql: out of memory"));
  MYSQL* m = link->mysql.get();
  mysql_optionsv(m, MARIADB_OPT_USERDATA, linkKey, static_cast<void*>(link.get()));

  // TCP even for "localhost", which Connector/C would otherwise take for the UNIX socket.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  // "utf8" is collation 33, utf8_general_ci, announced in the handshake; no SET NAMES.
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8");
  mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, allowedAuth);
  if (!target.serverKey.empty()) {
    auto keyFile =
        memoryFile(link->keyFile, "tallybird-db-server-key", "pinned server key", target.serverKey);
    if (!keyFile) return std::unexpected(keyFile.error());
    mysql_optionsv(m, MYSQL_SERVER_PUBLIC_KEY, keyFile->c_str());
  }
  my_bool off = 0;
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  link->facts.tlsRequired = target.verifyTls;
  if (target.verifyTls) {
    if (auto ok = requireTls(*link, target); !ok) return std::unexpected(ok.error());
  } else {
    // Plain connection: use_ssl stays off, whatever the server offers.
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
  }
  unsigned noLocalFiles = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &target.timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &target.timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &target.timeout);
  mysql_optionsv(m, MARIADB_OPT_IO_WAIT, &waitForSocket);

  // Our plugin answers from here, not from the handle's copy; only while the login runs.
  link->fallback.password = target.password;
  // A failed connect drops the options, and with them the only pointer to the key path's copy,
  // unless told to keep them for the closer (servers ignore this client-only flag).
  unsigned long flags = target.serverKey.empty() ? 0 : CLIENT_REMEMBER_OPTIONS;
  // sha256_password picks its first answer before Connector/C adds CLIENT_SSL, and would ask
  // for the key, which a server takes for the password inside TLS. Given here, the flag makes
  // it the password itself, which leaves once TLS is up or not at all.
  if (target.verifyTls) flags |= CLIENT_SSL;
  std::optional<tlsCheckScope> checking;
  if (target.verifyTls) checking.emplace(link->tls);
  errno = 0;
  bool connected = mysql_real_connect(m, target.host.c_str(), target.user.c_str(),
                                      target.password.c_str(),
                                      target.database.empty() ? nullptr : target.database.c_str(),
                                      target.port, nullptr, flags) != nullptr;
  int err = errno;
  checking.reset();
  link->watcher.loginOver();
  link->fallback.password.clear();
  if (!connected) {
    link->facts.certificateProblem = link->tls.failure();
    return std::unexpected(libraryError(failureOf(m, err), phase::connect, link->facts));
  }
  // Only a check that was in place vouches for the session; a session without one (a
  // Connector/C built otherwise, or without TLS) is refused, late as it is, rather than trusted.
  if (target.verifyTls && (!link->tls.armed || !mysql_get_ssl_cipher(m))) {
    return std::unexpected(
        dialError(link->facts.dial, "tls: the server's certificate could not be checked"));
  }

  // Connector/C turns keep-alive on by itself today; set it here so that nothing rests on that.
  int fd = mysql_get_socket(m);
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return std::unexpected(os::ErrnoError("setsockopt SO_KEEPALIVE", errno));
  }
  link->facts.where = socketEnds(fd);
  return dbConnection(std::move(link));
}

std::expected<void, os::Error> dbConnection::ping() {
  MYSQL* m = link_->mysql.get();
  errno = 0;
  if (mysql_ping(m) != 0) {
    int err = errno;
    return std::unexpected(libraryError(failureOf(m, err), phase::request, link_->facts));
  }
  return {};
}

std::expected<void, os::Error> dbConnection::checkAlive() {
  // Between requests the server sends nothing: anything readable is its end of stream, a
  // reset, or bytes we never asked for.
  int fd = mysql_get_socket(link_->mysql.get());
  bool alive = false;
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 0);
    alive = ready == 0;
    if (ready > 0) {
      char byte;
      ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      alive = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  if (alive) return {};
  clientLog("invalid connection");
  return std::unexpected(os::Error("driver: bad connection", os::Error::Kind::closed));
}

std::expected<dbStatement, os::Error> dbConnection::prepare(std::string_view query) {
  // COM_STMT_PREPARE is the command byte and the query.
  if (query.size() + 1 > maxPacket) return std::unexpected(tooLarge());
  MYSQL* m = link_->mysql.get();
  dbStatement::handle stmt(mysql_stmt_init(m));
  if (!stmt) {
    return std::unexpected(libraryError(failureOf(m, 0), phase::request, link_->facts));
  }
  errno = 0;
  if (mysql_stmt_prepare(stmt.get(), query.data(), query.size()) != 0) {
    int err = errno;
    return std::unexpected(
        libraryError(failureOf(stmt.get(), m, err), phase::request, link_->facts));
  }
  return dbStatement(link_, std::move(stmt));
}

}  // namespace events_alerter
