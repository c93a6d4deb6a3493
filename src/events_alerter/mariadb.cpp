// MariaDB Connector/C: the only file that sees <mysql.h>. Every error code of the library is
// turned into an os::Error in libraryError(), the one place that reads them.

#include "events_alerter/mariadb.h"

#include <mysql.h>
#include <errmsg.h>
#include <mysql/plugin_auth.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

// Connector/C's read and write hook, exported for its trace plugin but in no header. It sees
// every connection; ours carry their dbWire under a user-data key.
extern "C" int ma_pvio_register_callback(
    my_bool add, void (*hook)(int mode, MYSQL* mysql, const unsigned char* data, size_t size));

namespace events_alerter {
namespace {

// Connector/C would otherwise accept any plugin it finds, mysql_clear_password included.
constexpr const char* allowedAuth = "mysql_native_password,caching_sha2_password,sha256_password";
// Our plugin that answers a greeting naming an unknown method; never named on the wire.
constexpr const char* fallbackAuth = "tallybird_native_fallback";
bool fallbackRegistered = false;  // set once, in initLibrary()
constexpr std::size_t cellBuffer = 256;  // longer cells are fetched again, whole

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

// Connector/C drops errno from its "lost connection" texts; it is still set from the failed
// read. A read that found the end of the stream leaves errno alone, and that is an EOF.
std::string brokenReadReason(int err, const std::string& where) {
  switch (err) {
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETRESET:
      return (where.empty() ? "" : "read tcp " + where + ": ") + "read: " + os::errnoText(err);
    default:
      return "unexpected EOF";
  }
}

// The number in parentheses that ends Connector/C's connect errors ("... (111)").
int trailingNumber(std::string_view message) {
  auto close = message.rfind(')');
  auto open = message.rfind('(');
  if (close == std::string_view::npos || open == std::string_view::npos || open > close) return 0;
  return std::atoi(std::string(message.substr(open + 1, close - open - 1)).c_str());
}

// The name between the first pair of single quotes of a message.
std::string quotedName(std::string_view message) {
  auto open = message.find('\'');
  auto close = open == std::string_view::npos ? open : message.find('\'', open + 1);
  if (close == std::string_view::npos) return "";
  return std::string(message.substr(open + 1, close - open - 1));
}

bool refusedAuth(std::string_view name) {
  return name == "mysql_old_password" || name == "mysql_clear_password";
}

// Whether `name` is one of the comma-separated names of `list`, whole.
bool listed(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

std::optional<std::string> sha1(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    ERR_clear_error();  // the queue is per thread; leave nothing for the next OpenSSL caller
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

constexpr const char* wireKey = "tallybird.wire";

}  // namespace

// What a connection's server bytes showed, as they pass Connector/C's read hook: what the
// library does not tell (the methods that switch requests name, since its own message may
// quote a buffer already reused; a second switch; empty packets), and the greeting's offer,
// which may turn the login over to our fallback plugin.
struct dbWire {
  std::string dial;   // host:port as asked for
  std::string where;  // "local->peer" once connected

  wireWatcher watcher;
  bool greeted = false;  // a greeting came, so the server has seen our answer or will
  bool emptyPacket = false;
  std::optional<std::string> lastSwitch;  // the method the latest switch request named
  bool secondSwitch = false;

  bool fallback = false;      // our plugin answers the greeting
  std::string unknownMethod;  // what that greeting named, if anything
  std::string nonce;          // that greeting's
  bool fallbackFailed = false;

  void take(MYSQL* mysql, const unsigned char* data, std::size_t size) {
    for (const wireEvent& event : watcher.take({reinterpret_cast<const char*>(data), size})) {
      act(mysql, event);
    }
  }

  void act(MYSQL* mysql, const wireEvent& event) {
    switch (event.kind) {
      case wireEvent::Kind::greeting:
        greeted = true;  // the greeting names its method itself
        if (event.offer) chooseFallback(mysql, *event.offer);
        break;
      case wireEvent::Kind::emptyPacket:
        emptyPacket = true;
        break;
      case wireEvent::Kind::authSwitch:
      case wireEvent::Kind::secondSwitch:
        lastSwitch = event.method;
        // The fallback answers the greeting only; a switch naming it is refused like any other.
        if (fallback) mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, allowedAuth);
        if (event.kind == wireEvent::Kind::secondSwitch) {
          // One switch is all the protocol allows: the socket is shut before Connector/C can
          // answer the second.
          secondSwitch = true;
          shutdown(mysql_get_socket(mysql), SHUT_RDWR);
        }
        break;
      case wireEvent::Kind::loginOk:
      case wireEvent::Kind::loginError:
        break;
    }
  }

  // Connector/C would refuse an unknown method (or answer an empty name with a stand-in of its
  // own); told here, before it parses the greeting, it hands such a greeting to our plugin.
  void chooseFallback(MYSQL* mysql, const greetingOffer& offer) {
    if (!fallbackRegistered || refusedAuth(offer.method) || listed(allowedAuth, offer.method) ||
        offer.data.size() != 21) {
      return;
    }
    fallback = true;
    unknownMethod = offer.method;
    nonce = offer.data.substr(0, 20);
    mysql_optionsv(mysql, MYSQL_DEFAULT_AUTH, fallbackAuth);
    std::string allowed = std::string(allowedAuth) + "," + fallbackAuth;
    mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, allowed.c_str());
  }
};

namespace {

dbWire* wireOf(MYSQL* mysql) {
  void* found = nullptr;
  mysql_get_optionv(mysql, MARIADB_OPT_USERDATA, const_cast<char*>(wireKey), &found);
  return static_cast<dbWire*>(found);
}

void watchWire(int mode, MYSQL* mysql, const unsigned char* data, size_t size) {
  // Mode 0 is a read; a failed read reports (size_t)-1.
  if (mode != 0 || !mysql || size == 0 || size > SSIZE_MAX) return;
  if (dbWire* wire = wireOf(mysql)) wire->take(mysql, data, size);
}

// An authentication plugin as <mysql/client_plugin.h> declares it; Debian's libmariadb-dev
// 3.3 ships that header without the ma_compress.h it includes.
struct authPlugin {
  MYSQL_CLIENT_PLUGIN_HEADER
  int (*authenticate_user)(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);
};
constexpr int authPluginType = 2;                 // MYSQL_CLIENT_AUTHENTICATION_PLUGIN
constexpr unsigned authPluginInterface = 0x0100;  // its _INTERFACE_VERSION

// The start of Connector/C's state of one login, MCPVIO_EXT in plugins/auth/my_auth.c (so
// since Connector/C 2.0, in no header); its plugin is what the handshake response names.
struct loginVio {
  MYSQL_PLUGIN_VIO vio;
  MYSQL* mysql;
  authPlugin* plugin;
};

int answerWithNativePassword(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);

authPlugin fallbackPlugin{
    .type = authPluginType,
    .interface_version = authPluginInterface,
    .name = fallbackAuth,
    .author = "tallybird",
    .desc = "mysql_native_password for a greeting that names an unknown method",
    .version = {1, 0, 0},
    .license = "",
    .mysql_api = nullptr,
    .init = nullptr,
    .deinit = nullptr,
    .options = nullptr,
    .authenticate_user = answerWithNativePassword,
};

// Answers as if the greeting had named mysql_native_password: Connector/C gives a plugin of
// another name no nonce (so it comes from the wire) and would name that plugin in the response.
int answerWithNativePassword(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
  dbWire* wire = wireOf(mysql);
  if (!wire) return CR_ERROR;
  if (!wire->unknownMethod.empty()) clientLog("unknown auth plugin:" + wire->unknownMethod);
  auto* login = reinterpret_cast<loginVio*>(vio);
  auto* native = reinterpret_cast<authPlugin*>(
      mysql_client_find_plugin(mysql, "mysql_native_password", authPluginType));
  auto answer = nativeScramble(mysql->passwd ? mysql->passwd : "", wire->nonce);
  // For the greeting only; a layout other than loginVio's shows here, before any write.
  if (!wire->fallback || wire->lastSwitch || login->mysql != mysql ||
      login->plugin != &fallbackPlugin || !native || !answer) {
    wire->fallbackFailed = true;
    return CR_ERROR;
  }
  login->plugin = native;
  if (vio->write_packet(vio, reinterpret_cast<const unsigned char*>(answer->data()),
                        static_cast<int>(answer->size())) != 0) {
    return CR_ERROR;
  }
  return CR_OK;
}

// mysql_init() initialises the library on first use, which is not thread-safe; nor is
// adding a hook or a plugin.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    mysql_library_init(0, nullptr, nullptr);
    ma_pvio_register_callback(1, watchWire);
    // The handle only carries the registration's error, if any.
    std::unique_ptr<MYSQL, decltype(&mysql_close)> scratch(mysql_init(nullptr), &mysql_close);
    fallbackRegistered =
        scratch && mysql_client_register_plugin(
                       scratch.get(), reinterpret_cast<st_mysql_client_plugin*>(&fallbackPlugin));
  });
}

enum class phase { connect, request };

os::Error tooLarge() {
  return os::Error(
      "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on the "
      "server");
}

struct failureInfo {
  unsigned code;
  std::string message;
  int sysErrno;  // errno right after the failed call
};

// The one translation of the library's error codes, with what the wire showed.
os::Error libraryError(const failureInfo& f, phase ph, const dbWire& wire) {
  if (wire.secondSwitch) return os::Error("malformed packet");
  if (wire.fallbackFailed) return os::Error("this authentication plugin is not supported");
  if (f.code > 0 && f.code < CR_MIN_ERROR) {
    return os::Error("Error " + std::to_string(f.code) + ": " + f.message, "MySQLError",
                     {{"Number", std::to_string(f.code)}, {"Message", f.message}});
  }
  switch (f.code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR: {
      int err = trailingNumber(f.message);
      std::string call = f.code == CR_IPSOCK_ERROR ? "socket: " : "connect: ";
      std::string reason = err > 0 ? call + os::errnoText(err) : f.message;
      return os::Error("dial tcp " + wire.dial + ": " + reason, "OpError",
                       {{"Op", "dial"}, {"Net", "tcp"}, {"Addr", wire.dial}, {"Err", reason}});
    }
    case CR_UNKNOWN_HOST: {
      std::string reason = "lookup " + wire.dial.substr(0, wire.dial.rfind(':')) +
                           ": no such host";
      return os::Error("dial tcp: " + reason, "OpError",
                       {{"Op", "dial"}, {"Net", "tcp"}, {"Addr", ""}, {"Err", reason}});
    }
    case CR_SERVER_GONE_ERROR:
      // Connector/C reports this when the request could not be written or the connection
      // was already closed: nothing reached the server, so another connection may serve.
      return os::Error("driver: bad connection", os::Error::Kind::closed);
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
      // Connector/C takes an empty packet for a lost connection.
      clientLog(wire.emptyPacket ? "malformed packet" : brokenReadReason(f.sysErrno, wire.where));
      // Closed before the greeting, the server has seen nothing of ours yet.
      if (ph == phase::connect && !wire.greeted) {
        return os::Error("driver: bad connection", os::Error::Kind::closed);
      }
      return os::Error("invalid connection");
    case CR_PLUGIN_NOT_ALLOWED: {
      // Refused in the greeting, the message quotes the greeting's method correctly.
      bool greeting = !wire.lastSwitch;
      std::string name = greeting ? quotedName(f.message) : *wire.lastSwitch;
      if (!refusedAuth(name)) {
        clientLog("unknown auth plugin:" + name);
      } else if (greeting) {
        clientLog("could not use requested auth plugin '" + name +
                  "': this authentication plugin is not supported");
      }
      return os::Error("this authentication plugin is not supported");
    }
    case CR_AUTH_PLUGIN_CANNOT_LOAD:
      return os::Error("this authentication plugin is not supported");
    case CR_MALFORMED_PACKET:
      return os::Error("malformed packet");
    case CR_NET_PACKET_TOO_LARGE:
      return tooLarge();
    default:
      return os::Error(f.message.empty() ? "unknown client error " + std::to_string(f.code)
                                         : f.message);
  }
}

failureInfo failureOf(MYSQL* mysql, int sysErrno) {
  return {mysql_errno(mysql), mysql_error(mysql), sysErrno};
}

// A statement's failure; a broken row stream is recorded on the connection only.
failureInfo failureOf(MYSQL_STMT* stmt, int sysErrno) {
  if (mysql_stmt_errno(stmt) == 0 && stmt->mysql && mysql_errno(stmt->mysql) != 0) {
    return failureOf(stmt->mysql, sysErrno);
  }
  return {mysql_stmt_errno(stmt), mysql_stmt_error(stmt), sysErrno};
}

std::size_t lengthEncodedSize(std::size_t n) {
  if (n < 251) return 1;
  if (n < (1u << 16)) return 3;
  if (n < (1u << 24)) return 4;
  return 9;
}

}  // namespace

std::size_t executePacketSize(const std::vector<std::string>& params) {
  // Command byte, statement id, cursor flags and iteration count; then, with parameters,
  // the NULL bitmap, the "types follow" byte, two type bytes each and each value
  // length-prefixed.
  std::size_t size = 1 + 4 + 1 + 4;
  if (params.empty()) return size;
  size += (params.size() + 7) / 8 + 1 + 2 * params.size();
  for (const auto& p : params) size += lengthEncodedSize(p.size()) + p.size();
  return size;
}

std::expected<std::string, os::Error> nativeScramble(std::string_view password,
                                                     std::string_view nonce) {
  if (password.empty()) return std::string();
  auto stage1 = sha1(password);
  auto stage2 = stage1 ? sha1(*stage1) : std::nullopt;
  auto mask = stage2 ? sha1(std::string(nonce) + *stage2) : std::nullopt;
  if (!mask) return std::unexpected(os::Error("mysql_native_password: no SHA-1"));
  for (std::size_t i = 0; i < stage1->size(); ++i) (*stage1)[i] ^= (*mask)[i];
  return *stage1;
}

void clientLog(std::string_view reason) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = "[mysql] ";
  line.append(stamp, n);
  line += ' ';
  line += reason;
  line += '\n';
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

void dbConnection::wireDeleter::operator()(dbWire* wire) const noexcept { delete wire; }

void dbConnection::closer::operator()(st_mysql* mysql) const noexcept {
  // mysql_close() forgets the key path's copy (Connector/C 3.3); setting none frees it.
  mysql_optionsv(mysql, MYSQL_SERVER_PUBLIC_KEY, nullptr);
  mysql_close(mysql);
}

dbConnection::dbConnection(std::unique_ptr<dbWire, wireDeleter> wire,
                           std::unique_ptr<st_mysql, closer> mysql)
    : wire_(std::move(wire)), mysql_(std::move(mysql)) {}

std::expected<dbConnection, os::Error> dbConnection::open(const dbTarget& target) {
  initLibrary();
  std::unique_ptr<dbWire, wireDeleter> wire(new dbWire);
  wire->dial = joinHostPort(target.host, target.port);
  std::unique_ptr<st_mysql, closer> mysql(mysql_init(nullptr));
  if (!mysql) return std::unexpected(os::Error("mysql: out of memory"));
  MYSQL* m = mysql.get();
  mysql_optionsv(m, MARIADB_OPT_USERDATA, wireKey, static_cast<void*>(wire.get()));

  // TCP even for "localhost", which Connector/C would otherwise take for the UNIX socket.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  // "utf8" is collation 33, utf8_general_ci, announced in the handshake; no SET NAMES.
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8");
  mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, allowedAuth);
  // With a key file, caching_sha2_password and sha256_password never ask the server for it.
  if (const char* key = std::getenv("TALLYBIRD_DB_SERVER_PUBLIC_KEY"); key && *key) {
    mysql_optionsv(m, MYSQL_SERVER_PUBLIC_KEY, key);
  }
  my_bool off = 0;
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  // Plain connection: use_ssl stays off, whatever the server offers.
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
  unsigned noLocalFiles = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &target.timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &target.timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &target.timeout);
  mysql_optionsv(m, MARIADB_OPT_IO_WAIT, &waitForSocket);

  errno = 0;
  if (!mysql_real_connect(m, target.host.c_str(), target.user.c_str(), target.password.c_str(),
                          target.database.empty() ? nullptr : target.database.c_str(),
                          target.port, nullptr, 0)) {
    int err = errno;
    return std::unexpected(libraryError(failureOf(m, err), phase::connect, *wire));
  }

  // Connector/C turns keep-alive on by itself today; set it here so that nothing rests on that.
  int fd = mysql_get_socket(m);
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return std::unexpected(os::errnoError("setsockopt SO_KEEPALIVE", errno));
  }
  wire->where = socketEnds(fd);
  return dbConnection(std::move(wire), std::move(mysql));
}

std::expected<void, os::Error> dbConnection::ping() {
  errno = 0;
  if (mysql_ping(mysql_.get()) != 0) {
    int err = errno;
    return std::unexpected(
        libraryError(failureOf(mysql_.get(), err), phase::request, *wire_));
  }
  return {};
}

std::expected<void, os::Error> dbConnection::checkAlive() {
  // Between requests the server sends nothing: anything readable is its end of stream, a
  // reset, or bytes we never asked for.
  int fd = mysql_get_socket(mysql_.get());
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

namespace {

enum class columnKind { integer, float32, float64, temporal, bytes };

struct columnBuffer {
  columnKind kind = columnKind::bytes;
  Temporal::Kind temporal = Temporal::Kind::dateTime;
  unsigned decimals = 0;
  bool isUnsigned = false;
  long long integer = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME time{};
  char bytes[cellBuffer];
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

}  // namespace

struct dbStatement::results {
  MYSQL_RES* meta = nullptr;
  std::vector<columnBuffer> columns;
  std::vector<MYSQL_BIND> binds;
};

void dbStatement::closer::operator()(st_mysql_stmt* stmt) const noexcept {
  mysql_stmt_close(stmt);
}

void dbStatement::resultsDeleter::operator()(results* res) const noexcept {
  if (res->meta) mysql_free_result(res->meta);
  delete res;
}

dbStatement::dbStatement(std::unique_ptr<st_mysql_stmt, closer> stmt, dbWire* wire)
    : stmt_(std::move(stmt)), wire_(wire) {}

std::expected<dbStatement, os::Error> dbStatement::prepare(dbConnection& conn,
                                                           std::string_view query) {
  // COM_STMT_PREPARE is the command byte and the query.
  if (query.size() + 1 > maxPacket) return std::unexpected(tooLarge());
  MYSQL* m = conn.mysql_.get();
  std::unique_ptr<st_mysql_stmt, closer> stmt(mysql_stmt_init(m));
  if (!stmt) {
    return std::unexpected(libraryError(failureOf(m, 0), phase::request, *conn.wire_));
  }
  errno = 0;
  if (mysql_stmt_prepare(stmt.get(), query.data(), query.size()) != 0) {
    int err = errno;
    return std::unexpected(
        libraryError(failureOf(stmt.get(), err), phase::request, *conn.wire_));
  }
  return dbStatement(std::move(stmt), conn.wire_.get());
}

std::expected<void, os::Error> dbStatement::execute(const std::vector<std::string>& params) {
  MYSQL_STMT* stmt = stmt_.get();
  unsigned long markers = mysql_stmt_param_count(stmt);
  if (params.size() != markers) {
    return std::unexpected(os::Error("sql: expected " + std::to_string(markers) +
                                     " arguments, got " + std::to_string(params.size())));
  }
  if (executePacketSize(params) > maxPacket) return std::unexpected(tooLarge());

  std::vector<MYSQL_BIND> binds(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    binds[i] = MYSQL_BIND{};
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = const_cast<char*>(params[i].data());
    binds[i].buffer_length = params[i].size();
    binds[i].length_value = params[i].size();
    binds[i].length = &binds[i].length_value;
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
    return std::unexpected(libraryError(failureOf(stmt, 0), phase::request, *wire_));
  }
  errno = 0;
  if (mysql_stmt_execute(stmt) != 0) {
    int err = errno;
    return std::unexpected(libraryError(failureOf(stmt, err), phase::request, *wire_));
  }

  std::unique_ptr<results, resultsDeleter> res(new results);
  unsigned count = mysql_stmt_field_count(stmt);
  if (count == 0) {
    results_ = std::move(res);
    return {};
  }
  res->meta = mysql_stmt_result_metadata(stmt);
  if (!res->meta) {
    return std::unexpected(libraryError(failureOf(stmt, 0), phase::request, *wire_));
  }
  MYSQL_FIELD* fields = mysql_fetch_fields(res->meta);
  res->columns.resize(count);
  res->binds.assign(count, MYSQL_BIND{});
  for (unsigned i = 0; i < count; ++i) {
    columnBuffer& col = res->columns[i];
    MYSQL_BIND& bind = res->binds[i];
    col.decimals = fields[i].decimals;
    col.isUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    switch (fields[i].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        col.kind = columnKind::integer;
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &col.integer;
        bind.is_unsigned = col.isUnsigned;
        break;
      case MYSQL_TYPE_FLOAT:
        col.kind = columnKind::float32;
        bind.buffer_type = MYSQL_TYPE_FLOAT;
        bind.buffer = &col.f;
        break;
      case MYSQL_TYPE_DOUBLE:
        col.kind = columnKind::float64;
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        bind.buffer = &col.d;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_TIME:
        col.kind = columnKind::temporal;
        col.temporal = fields[i].type == MYSQL_TYPE_TIME ? Temporal::Kind::time
                       : fields[i].type == MYSQL_TYPE_DATE || fields[i].type == MYSQL_TYPE_NEWDATE
                           ? Temporal::Kind::date
                           : Temporal::Kind::dateTime;
        bind.buffer_type = fields[i].type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : fields[i].type;
        bind.buffer = &col.time;
        break;
      default:
        // Strings, blobs, ENUM, SET, JSON, DECIMAL, BIT, geometry: the bytes as sent.
        col.kind = columnKind::bytes;
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = col.bytes;
        bind.buffer_length = cellBuffer;
        break;
    }
    bind.length = &col.length;
    bind.is_null = &col.isNull;
    bind.error = &col.error;
  }
  if (mysql_stmt_bind_result(stmt, res->binds.data()) != 0) {
    return std::unexpected(libraryError(failureOf(stmt, 0), phase::request, *wire_));
  }
  results_ = std::move(res);
  return {};
}

std::expected<std::optional<std::vector<Cell>>, os::Error> dbStatement::fetch() {
  if (!results_ || results_->columns.empty()) return std::nullopt;
  MYSQL_STMT* stmt = stmt_.get();
  errno = 0;
  int rc = mysql_stmt_fetch(stmt);
  if (rc == MYSQL_NO_DATA) return std::nullopt;
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
    int err = errno;
    failureInfo f = failureOf(stmt, err);
    os::Error error = libraryError(f, phase::request, *wire_);
    // A broken connection has told its reason already; anything else tells its text.
    if (f.code != CR_SERVER_LOST && f.code != CR_SERVER_LOST_EXTENDED) clientLog(error.text());
    return std::unexpected(std::move(error));
  }

  std::vector<Cell> row;
  row.reserve(results_->columns.size());
  for (unsigned i = 0; i < results_->columns.size(); ++i) {
    const columnBuffer& col = results_->columns[i];
    if (col.isNull) {
      row.emplace_back(std::monostate{});
      continue;
    }
    switch (col.kind) {
      case columnKind::integer:
        if (col.isUnsigned) {
          row.emplace_back(static_cast<std::uint64_t>(col.integer));
        } else {
          row.emplace_back(static_cast<std::int64_t>(col.integer));
        }
        break;
      case columnKind::float32:
        row.emplace_back(col.f);
        break;
      case columnKind::float64:
        row.emplace_back(col.d);
        break;
      case columnKind::temporal: {
        Temporal t;
        t.kind = col.temporal;
        t.negative = col.time.neg != 0;
        t.year = col.time.year;
        t.month = col.time.month;
        t.day = col.time.day;
        t.hour = col.time.hour;
        // A TIME's days count as hours ("838:59:59").
        if (t.kind == Temporal::Kind::time) {
          t.hour += 24ul * col.time.day;
          t.day = 0;
        }
        t.minute = col.time.minute;
        t.second = col.time.second;
        t.microsecond = col.time.second_part;
        t.decimals = col.decimals;
        row.emplace_back(t);
        break;
      }
      case columnKind::bytes: {
        if (col.length <= cellBuffer) {
          row.emplace_back(std::string(col.bytes, col.length));
          break;
        }
        std::string whole(col.length, '\0');
        unsigned long got = 0;
        MYSQL_BIND bind{};
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = whole.data();
        bind.buffer_length = whole.size();
        bind.length = &got;
        if (mysql_stmt_fetch_column(stmt, &bind, i, 0) != 0) {
          os::Error error = libraryError(failureOf(stmt, 0), phase::request, *wire_);
          clientLog(error.text());
          return std::unexpected(std::move(error));
        }
        whole.resize(std::min<std::size_t>(got, whole.size()));
        row.emplace_back(std::move(whole));
        break;
      }
    }
  }
  return row;
}

}  // namespace events_alerter
