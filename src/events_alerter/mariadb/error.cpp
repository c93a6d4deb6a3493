// Every error code of MariaDB Connector/C becomes an os::Error here, in libraryError().

#include "events_alerter/mariadb/error.h"

#include <mysql.h>
#include <errmsg.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "events_alerter/mariadb/auth.h"
#include "os/diag.h"
#include "os/quote.h"

namespace events_alerter {
namespace {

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
      return (where.empty() ? "" : "read tcp " + where + ": ") + "read: " + os::ErrnoText(err);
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

// Why a TLS session that the login needed did not come about.
std::string tlsFailure(const failureInfo& f, const wireFacts& wire) {
  if (wire.tlsOffered && !*wire.tlsOffered) return "the server does not offer TLS";
  if (!wire.certificateProblem.empty()) {
    return "certificate verify failed: " + wire.certificateProblem;
  }
  // "TLS/SSL error: REASON", REASON either OpenSSL's or a system error's with its number.
  std::string_view reason = f.message;
  if (auto colon = reason.find(": "); reason.starts_with("TLS/SSL error") && colon != reason.npos) {
    reason.remove_prefix(colon + 2);
  }
  int err = trailingNumber(reason);
  return "handshake failed: " + (err > 0 ? os::ErrnoText(err) : serverText(reason));
}

}  // namespace

os::Error dialError(std::string_view addr, std::string_view reason) {
  std::string text = "dial tcp";
  if (!addr.empty()) text.append(" ").append(addr);
  text.append(": ").append(reason);
  return os::Error(std::move(text), "OpError",
                   {{"Op", "dial"}, {"Net", "tcp"}, {"Addr", std::string(addr)},
                    {"Err", std::string(reason)}});
}

os::Error tooLarge() {
  return os::Error(
      "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on the "
      "server");
}

os::Error libraryError(const failureInfo& f, phase ph, const wireFacts& wire) {
  if (wire.secondSwitch) return os::Error("malformed packet");
  if (wire.keyRefused) return os::Error("the server sent its RSA key although one is pinned");
  if (wire.fallbackFailed) return os::Error("this authentication plugin is not supported");
  // Connector/C reports every failure to make the TLS session so, before any login was sent.
  if (wire.tlsRequired && ph == phase::connect && f.code == CR_SSL_CONNECTION_ERROR) {
    return dialError(wire.dial, "tls: " + tlsFailure(f, wire));
  }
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
      std::string reason = err > 0 ? call + os::ErrnoText(err) : f.message;
      return dialError(wire.dial, reason);
    }
    case CR_UNKNOWN_HOST: {
      std::string reason = "lookup " + wire.dial.substr(0, wire.dial.rfind(':')) +
                           ": no such host";
      return dialError("", reason);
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
        clientLog("unknown auth plugin:" + serverText(name));
      } else if (greeting) {
        clientLog("could not use requested auth plugin '" + serverText(name) +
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

failureInfo failureOf(MYSQL_STMT* stmt, MYSQL* mysql, int sysErrno) {
  if (mysql_stmt_errno(stmt) == 0 && mysql_errno(mysql) != 0) return failureOf(mysql, sysErrno);
  return {mysql_stmt_errno(stmt), mysql_stmt_error(stmt), sysErrno};
}

std::string serverText(std::string_view text) {
  std::string quoted = os::Quote(text);
  if (quoted.size() == text.size() + 2 && quoted.compare(1, text.size(), text) == 0) {
    return std::string(text);
  }
  return quoted;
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
  os::WriteErr(line);
}

}  // namespace events_alerter
