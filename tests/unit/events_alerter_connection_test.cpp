// A connection and its statement against an in-process server on loopback that plays a login
// and one prepared statement of no columns, and records the commands it receives; and the
// roots a TLS connection trusts by default.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events_alerter/mariadb/connection.h"
#include "events_alerter/mariadb/tls.h"
#include "os/unique_fd.h"
#include "temp_dir.h"

namespace {

using namespace std::string_literals;

constexpr int hangBoundSeconds = 60;  // only a hang is this quiet

class fakeServer {
 public:
  fakeServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~fakeServer() {
    if (thread_.joinable()) thread_.join();
  }

  unsigned port() const { return port_; }

  // The commands after the login, by name, once the client has quit or gone.
  std::vector<std::string> commands() {
    if (thread_.joinable()) thread_.join();
    return commands_;
  }

 private:
  void serve() {
    timeval bound{hangBoundSeconds, 0};
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    os::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    fd_ = conn.get();
    // Protocol::HandshakeV10 naming mysql_native_password; capabilities as a MySQL 8.0 server
    // without TLS and without DEPRECATE_EOF.
    send(0, "\x0a" "8.0.36-fake\0" "\x07\0\0\0" "abcdefgh\0" "\x08\xa2\x21\x02\0\x3b\x00\x15"s +
                std::string(10, '\0') + "ijklmnopqrst\0mysql_native_password\0"s);
    if (!receive()) return;  // the handshake response
    send(2, ok);
    for (;;) {
      auto payload = receive();
      if (!payload || payload->empty()) return;
      switch (static_cast<unsigned char>((*payload)[0])) {
        case 0x01:
          commands_.push_back("COM_QUIT");
          return;
        case 0x16:  // statement 1, no columns, no parameters
          commands_.push_back("COM_STMT_PREPARE");
          send(1, "\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"s);
          break;
        case 0x17:
          commands_.push_back("COM_STMT_EXECUTE");
          send(1, ok);
          break;
        case 0x19:  // no reply
          commands_.push_back("COM_STMT_CLOSE");
          break;
        default:
          commands_.push_back("0x" + std::to_string(static_cast<unsigned char>((*payload)[0])));
          send(1, "\xff\x17\x04#08S01Unknown command"s);
      }
    }
  }

  bool readAll(char* into, std::size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd_, into, n);
      if (got <= 0) return false;
      into += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  std::optional<std::string> receive() {
    unsigned char header[4];
    if (!readAll(reinterpret_cast<char*>(header), 4)) return std::nullopt;
    std::string payload(header[0] | header[1] << 8 | header[2] << 16, '\0');
    if (!readAll(payload.data(), payload.size())) return std::nullopt;
    return payload;
  }

  void send(unsigned char seq, const std::string& payload) {
    std::string p = {static_cast<char>(payload.size()), static_cast<char>(payload.size() >> 8),
                     static_cast<char>(payload.size() >> 16), static_cast<char>(seq)};
    p += payload;
    [[maybe_unused]] ssize_t n = ::write(fd_, p.data(), p.size());
  }

  const std::string ok = "\x00\x00\x00\x02\x00\x00\x00"s;
  os::UniqueFd listener_;
  unsigned port_ = 0;
  int fd_ = -1;
  std::vector<std::string> commands_;
  std::thread thread_;
};

events_alerter::dbTarget targetOf(const fakeServer& server) {
  return {.host = "127.0.0.1", .port = server.port(), .user = "robot", .password = "",
          .database = "", .timeout = 10};
}

// The statement shares its connection's handle: whichever goes first, the statement is closed
// before COM_QUIT, and a statement whose connection object is gone still runs.
TEST(DbConnection, StatementKeepsItsConnectionOpen) {
  struct Case {
    std::string name;
    bool connectionFirst;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"statement goes first", false, {"COM_STMT_PREPARE", "COM_STMT_CLOSE", "COM_QUIT"}},
      {"connection goes first",
       true,
       {"COM_STMT_PREPARE", "COM_STMT_EXECUTE", "COM_STMT_CLOSE", "COM_QUIT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeServer server;
    auto conn = events_alerter::dbConnection::open(targetOf(server));
    ASSERT_TRUE(conn) << conn.error().text();
    auto stmt = conn->prepare("SELECT 1");
    ASSERT_TRUE(stmt) << stmt.error().text();
    if (c.connectionFirst) {
      conn = std::unexpected(os::Error("gone"));
      auto done = stmt->execute({});
      ASSERT_TRUE(done) << done.error().text();
      auto row = stmt->fetch();
      ASSERT_TRUE(row) << row.error().text();
      EXPECT_FALSE(*row);
      stmt = std::unexpected(os::Error("gone"));
    } else {
      stmt = std::unexpected(os::Error("gone"));
      conn = std::unexpected(os::Error("gone"));
    }
    EXPECT_EQ(server.commands(), c.want);
  }
}

// A statement moved over another closes the one it replaces before that one's handle goes.
TEST(DbConnection, StatementMovedOverAnotherClosesItFirst) {
  fakeServer first, second;
  auto connFirst = events_alerter::dbConnection::open(targetOf(first));
  auto connSecond = events_alerter::dbConnection::open(targetOf(second));
  ASSERT_TRUE(connFirst && connSecond);
  auto replaced = connFirst->prepare("SELECT 1");
  auto replacing = connSecond->prepare("SELECT 2");
  ASSERT_TRUE(replaced && replacing);
  // The statements are now their handles' only holders.
  connFirst = std::unexpected(os::Error("gone"));
  connSecond = std::unexpected(os::Error("gone"));
  *replaced = std::move(*replacing);
  EXPECT_EQ(first.commands(),
            (std::vector<std::string>{"COM_STMT_PREPARE", "COM_STMT_CLOSE", "COM_QUIT"}));
  replaced = std::unexpected(os::Error("gone"));
  replacing = std::unexpected(os::Error("gone"));
  EXPECT_EQ(second.commands(),
            (std::vector<std::string>{"COM_STMT_PREPARE", "COM_STMT_CLOSE", "COM_QUIT"}));
}

void setOrUnset(const char* name, const std::optional<std::string>& value) {
  value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
}

// With no roots file given, a connection trusts OpenSSL's default locations, as far as they
// exist, since Connector/C fails on one it cannot load.
TEST(SystemRoots, TakesOpenSSLsDefaultsThatExist) {
  TempDir temp("tallybird-roots");
  ASSERT_FALSE(temp.path().empty());
  const std::string dir = temp.path();
  const std::string file = temp.write("roots.pem", "");
  const std::string gone = dir + "/gone";
  const char* fileVar = "SSL_CERT_FILE";
  const char* dirVar = "SSL_CERT_DIR";
  std::optional<std::string> savedFile, savedDir;
  if (const char* v = ::getenv(fileVar)) savedFile = v;
  if (const char* v = ::getenv(dirVar)) savedDir = v;

  struct Case {
    const char* name;
    std::optional<std::string> fileSetting, dirSetting;
    std::string wantFile, wantDir;
  } cases[] = {
      {"a directory alone: its roots come one at a time", std::nullopt, dir, "", dir},
      {"a file named as well is read too", file, dir, file, dir},
      {"a named file without the directory", file, gone, file, ""},
      {"a named file that is gone is not replaced by another", gone, gone, "", ""},
      {"a named file that is a directory", dir, gone, "", ""},
      {"an empty setting counts as unset", "", dir, "", dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setOrUnset(fileVar, c.fileSetting);
    setOrUnset(dirVar, c.dirSetting);
    events_alerter::trustRoots roots = events_alerter::systemRoots();
    EXPECT_EQ(roots.file, c.wantFile);
    EXPECT_EQ(roots.dir, c.wantDir);
  }
  setOrUnset(fileVar, savedFile);
  setOrUnset(dirVar, savedDir);
}

}  // namespace
