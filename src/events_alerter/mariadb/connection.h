#pragma once
// One MySQL connection over MariaDB Connector/C, and the statements prepared on it. Failures
// are os::Errors as mariadb/error.h describes; the library's own lines ("[mysql] <date>
// <time> <reason>") go to standard error. The login methods are mariadb/auth.h's. One thread
// uses an object at a time; different objects may live in different threads. Internal to
// events_alerter.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "events_alerter/mariadb/statement.h"
#include "os/error.h"

namespace events_alerter {

struct dbLink;

// Where to connect and who logs in.
struct dbTarget {
  std::string host;  // name or address, without the port
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;  // named in the handshake; empty for none
  unsigned timeout = 30;  // seconds for a connect, and for each read and write
  std::string serverKey = {};  // PEM of the server's RSA key, pinned; empty: taken from the server
  bool verifyTls = false;  // TLS, with the server's certificate verified for `host`, or no login
  std::string tlsCa = {};  // PEM of the certificates trusted then; empty: the system's roots
};

class dbConnection {
 public:
  // Connects over TCP and logs in (utf8_general_ci, keep-alive on); with a pinned key, a
  // login that the server hands a key of its own fails instead. TLS is off unless verifyTls
  // asks for it: then no byte of the login leaves until the server's certificate has passed,
  // and anything else fails with an OpError. Fails with an OpError when no TCP connection
  // opens, kind closed when the server closes before its greeting, otherwise a server or
  // client error. Any thread.
  static std::expected<dbConnection, os::Error> open(const dbTarget& target);

  dbConnection(dbConnection&&) noexcept = default;
  dbConnection& operator=(dbConnection&&) noexcept = default;
  ~dbConnection() = default;  // COM_QUIT, once its statements are gone too

  // COM_PING; fails as mariadb/error.h describes.
  std::expected<void, os::Error> ping();

  // Kind closed when the socket shows the server has closed it (or sent something unasked),
  // so that a request is not written into a dead connection; logs "invalid connection".
  std::expected<void, os::Error> checkAlive();

  // COM_STMT_PREPARE. The statement shares this connection's handle, so the two may go in
  // either order. A query above maxPacket fails before anything is sent.
  std::expected<dbStatement, os::Error> prepare(std::string_view query);

 private:
  explicit dbConnection(std::shared_ptr<dbLink> link);

  std::shared_ptr<dbLink> link_;
};

}  // namespace events_alerter
