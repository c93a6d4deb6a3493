#pragma once
// The one translation of the client library's failures into os::Error, helped by what the
// connection's server bytes showed:
//   - server errors: "Error <n>: <message>", type "MySQLError" with Number and Message;
//   - a connection that cannot be opened: "dial tcp <host>:<port>: <reason>", type "OpError";
//     so also one that must be TLS and is not ("tls: the server does not offer TLS", "tls:
//     certificate verify failed: <why>", "tls: handshake failed: <why>");
//   - kind closed, text "driver: bad connection": the connection proved unusable before the
//     request went out on it (closed before the greeting, found closed, the write failed),
//     so the same request may be tried on a new connection;
//   - "invalid connection": the connection broke while a reply was read;
//   - "the server sent its RSA key although one is pinned": the login was cut off before the
//     password could go out encrypted with it;
//   - other client texts ("malformed packet", "this authentication plugin is not supported").
// Internal to events_alerter.

#include <optional>
#include <string>
#include <string_view>

#include "os/error.h"

struct st_mysql;
struct st_mysql_stmt;

namespace events_alerter {

// What a connection's server bytes showed: what the library's codes alone do not tell.
struct wireFacts {
  std::string dial;   // host:port as asked for
  std::string where;  // "local->peer" once connected
  bool greeted = false;  // a greeting came, so the server has seen our answer or will
  bool emptyPacket = false;
  std::optional<std::string> lastSwitch;  // the method the latest switch request named
  bool secondSwitch = false;
  bool fallbackFailed = false;  // our fallback plugin could not answer the greeting
  bool keyRefused = false;  // the server sent its RSA key although one is pinned
  bool tlsRequired = false;        // the login may go over TLS only
  std::optional<bool> tlsOffered;  // whether a greeting that reads offered TLS
  std::string certificateProblem;  // why the server's certificate failed, as OpenSSL words it
};

enum class phase { connect, request };

struct failureInfo {
  unsigned code;
  std::string message;
  int sysErrno;  // errno right after the failed call
};

// The failure the last call on `mysql` left; `sysErrno` is errno right after that call.
failureInfo failureOf(st_mysql* mysql, int sysErrno);
// The failure the last call on `stmt` left; a broken row stream is recorded only on the
// connection `mysql` the statement was prepared on.
failureInfo failureOf(st_mysql_stmt* stmt, st_mysql* mysql, int sysErrno);

// The error of `f` in `ph`. A lost connection, or a method refused in the greeting, is also
// told on standard error the way the client logs it. Any thread.
os::Error libraryError(const failureInfo& f, phase ph, const wireFacts& wire);

// A connection that cannot be opened to `addr`: "dial tcp ADDR: REASON" ("dial tcp: REASON"
// when no address applies), type OpError with Op, Net, Addr and Err. Pure.
os::Error dialError(std::string_view addr, std::string_view reason);

// The error of a request larger than the server is assumed to take.
os::Error tooLarge();

// Writes "[mysql] YYYY/MM/DD HH:MM:SS <reason>" to standard error with one write; whatever
// of the reason comes from the server goes through serverText first. Any thread.
void clientLog(std::string_view reason);

// A name or text from the server, fit for a line: as it is when os::Quote would change
// nothing but add the quotes (printable characters, no quote, no backslash), otherwise
// quoted by it, so that the server can neither start a line nor send an escape sequence.
// Pure.
std::string serverText(std::string_view text);

}  // namespace events_alerter
