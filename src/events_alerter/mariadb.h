#pragma once
// The MySQL client library (MariaDB Connector/C) behind small owners: one connection, one
// prepared statement, binary rows read one at a time. Every library error becomes an
// os::Error here:
//   - server errors: "Error <n>: <message>", type "MySQLError" with Number and Message;
//   - a connection that cannot be opened: "dial tcp <host>:<port>: <reason>", type "OpError";
//   - kind closed, text "driver: bad connection": the connection proved unusable before the
//     request went out on it (closed before the greeting, found closed, the write failed),
//     so the same request may be tried on a new connection;
//   - "invalid connection": the connection broke while a reply was read;
//   - other client texts ("malformed packet", "this authentication plugin is not supported").
// A greeting that names a method the client does not know is answered with
// mysql_native_password, after the line "unknown auth plugin:NAME" (none for an empty name);
// mysql_clear_password, mysql_old_password and a switch to any other method are refused.
// The library's own lines ("[mysql] <date> <time> <reason>") go to standard error.
// One thread uses an object at a time; different objects may live in different threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events_alerter/cells.h"
#include "events_alerter/mariadb/wire.h"
#include "os/error.h"

struct st_mysql;
struct st_mysql_stmt;

namespace events_alerter {

struct dbWire;  // a connection's view of the server's bytes; inside mariadb.cpp

// Where to connect and who logs in.
struct dbTarget {
  std::string host;  // name or address, without the port
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;  // named in the handshake; empty for none
  unsigned timeout = 30;  // seconds for a connect, and for each read and write
};

// The largest packet a request may be, assumed without asking the server.
inline constexpr std::size_t maxPacket = 4194304;

// Payload bytes of the COM_STMT_EXECUTE packet that carries `params` as strings. Pure.
std::size_t executePacketSize(const std::vector<std::string>& params);

// mysql_native_password's answer to a 20-byte nonce, SHA1(password) XOR
// SHA1(nonce + SHA1(SHA1(password))); empty for an empty password. Fails only when OpenSSL
// offers no SHA-1. Pure.
std::expected<std::string, os::Error> nativeScramble(std::string_view password,
                                                     std::string_view nonce);

// Writes "[mysql] YYYY/MM/DD HH:MM:SS <reason>" to standard error with one write. Any thread.
void clientLog(std::string_view reason);

class dbConnection {
 public:
  // Connects over TCP and logs in (TLS off, utf8_general_ci, keep-alive on). Fails with an
  // OpError when no TCP connection opens, kind closed when the server closes before its
  // greeting, otherwise a server or client error. Any thread.
  static std::expected<dbConnection, os::Error> open(const dbTarget& target);

  dbConnection(dbConnection&&) noexcept = default;
  dbConnection& operator=(dbConnection&&) noexcept = default;
  ~dbConnection() = default;  // COM_QUIT when the connection still stands

  // COM_PING; fails as described at the top.
  std::expected<void, os::Error> ping();

  // Kind closed when the socket shows the server has closed it (or sent something unasked),
  // so that a request is not written into a dead connection; logs "invalid connection".
  std::expected<void, os::Error> checkAlive();

 private:
  friend class dbStatement;
  struct closer {
    void operator()(st_mysql* mysql) const noexcept;
  };
  struct wireDeleter {
    void operator()(dbWire* wire) const noexcept;
  };
  dbConnection(std::unique_ptr<dbWire, wireDeleter> wire, std::unique_ptr<st_mysql, closer> mysql);

  // On the heap, where the library's read hook finds it; outlives mysql_, whose close the
  // hook still sees.
  std::unique_ptr<dbWire, wireDeleter> wire_;
  std::unique_ptr<st_mysql, closer> mysql_;
};

class dbStatement {
 public:
  // COM_STMT_PREPARE on `conn`, which must outlive the statement. A query above maxPacket
  // fails before anything is sent.
  static std::expected<dbStatement, os::Error> prepare(dbConnection& conn, std::string_view query);

  dbStatement(dbStatement&&) noexcept = default;
  dbStatement& operator=(dbStatement&&) noexcept = default;
  ~dbStatement() = default;  // COM_STMT_CLOSE when the connection still stands

  // COM_STMT_EXECUTE with every value bound as a string, then reads the column list. Fails
  // before sending when the count of values differs from the markers or the packet would
  // exceed maxPacket.
  std::expected<void, os::Error> execute(const std::vector<std::string>& params);

  // The next row of the executed statement, std::nullopt after the last. A failure means
  // the stream broke off; it is also logged on standard error.
  std::expected<std::optional<std::vector<Cell>>, os::Error> fetch();

 private:
  struct closer {
    void operator()(st_mysql_stmt* stmt) const noexcept;
  };
  struct results;  // the bound result columns; on the heap, since the library keeps pointers
  struct resultsDeleter {
    void operator()(results* res) const noexcept;
  };

  dbStatement(std::unique_ptr<st_mysql_stmt, closer> stmt, dbWire* wire);

  std::unique_ptr<st_mysql_stmt, closer> stmt_;
  dbWire* wire_;  // the connection's
  std::unique_ptr<results, resultsDeleter> results_;
};

}  // namespace events_alerter
