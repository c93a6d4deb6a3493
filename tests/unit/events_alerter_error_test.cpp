// The one translation of the client library's failures, and the dial error of a host whose
// port does not read.

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "events_alerter/events_alerter.h"
#include "events_alerter/mariadb/error.h"
#include "test_text.h"

namespace {

using events_alerter::failureInfo;
using events_alerter::phase;
using events_alerter::wireFacts;

// Text, type with fields, and a closed kind, on one line.
std::string describe(const os::Error& e) {
  // The shape is "text | Type{Key:value, Key:value} [closed]", and an error without a type is its
  // text alone. Tests compare the whole string, so a missing field or an unexpected type fails a
  // row just as a wrong text does.
  std::string out = e.text();
  if (!e.type().empty()) {
    out += " | " + e.type() + "{";
    // Fields are written in the order the error holds them, which makes that order part of what is
    // expected: Op, Net, Addr, Err for an OpError.
    for (std::size_t i = 0; i < e.fields().size(); ++i) {
      out += (i ? ", " : "") + e.fields()[i].first + ":" + e.fields()[i].second;
    }
    out += "}";
  }
  // Only this kind leaves a mark. An error of some other kind reads the same as one with no
  // special kind, so these rows cannot tell those apart.
  if (e.kind() == os::Error::Kind::closed) out += " [closed]";
  return out;
}

// The reason appears twice, at the end of the text and in the Err field. With an empty address the
// text closes up to "dial tcp: ", but the Addr field is still listed, with nothing after its
// colon.
TEST(DialError, NamesTheAddressAndTheReason) {
  struct Case {
    std::string addr, reason, want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:3307", "connect: connection refused",
       "dial tcp 127.0.0.1:3307: connect: connection refused | OpError{Op:dial, Net:tcp, "
       "Addr:127.0.0.1:3307, Err:connect: connection refused}"},
      {"", "lookup pm-db: no such host",
       "dial tcp: lookup pm-db: no such host | OpError{Op:dial, Net:tcp, Addr:, "
       "Err:lookup pm-db: no such host}"},
  };
  for (const auto& c : cases) {
    EXPECT_PRED_FORMAT2(sameText, describe(events_alerter::dialError(c.addr, c.reason)), c.want);
  }
}

// A port that does not read ends the call before anything is dialled.
TEST(DbRequester, HostWithAPortThatDoesNotReadIsADialError) {
  struct Case {
    std::string host, want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:", "dial tcp 127.0.0.1:: unknown port"},
      {"127.0.0.1:65536", "dial tcp 127.0.0.1:65536: unknown port"},
      {"127.0.0.1:33o7", "dial tcp 127.0.0.1:33o7: unknown port"},
      {":pm", "dial tcp 127.0.0.1:pm: unknown port"},
      {"[::1]:mysql", "dial tcp ::1:mysql: unknown port"},
  };
  for (const auto& c : cases) {
    events_alerter::DbRequester db{.login = "robot", .pass = "", .host = c.host, .database = "pm"};
    auto rows = db.Requester("SELECT 1", {});
    // A result has no error to read, so the lines below depend on this one stopping the test.
    ASSERT_FALSE(rows) << c.host;
    EXPECT_EQ(rows.error().type(), "OpError") << c.host;
    EXPECT_EQ(rows.error().text(), c.want) << c.host;
  }
}

// Connector/C's codes (errmsg.h) and a server's.
constexpr unsigned connectionError = 2002, ipSockError = 2004, unknownHost = 2005,
                   serverGone = 2006, serverLost = 2013, packetTooLarge = 2020,
                   sslError = 2026, malformedPacket = 2027, pluginCannotLoad = 2059,
                   pluginNotAllowed = 5010;

// What the server names or says goes into a line as it is only when it is plainly printable.
TEST(ServerText, QuotesWhatIsNotPlainlyPrintable) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"auth_gssapi_client", "auth_gssapi_client"},
      {"Error 1045: Access denied for user 'robot'@'127.0.0.1'",
       "Error 1045: Access denied for user 'robot'@'127.0.0.1'"},
      {"Ёлка 🎄", "Ёлка 🎄"},
      {"", ""},
      {"gss\n[mysql] forged", "\"gss\\n[mysql] forged\""},
      {"red\x1b[31m", "\"red\\x1b[31m\""},
      {"back\rover", "\"back\\rover\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"next line\u0085here", "\"next line\\u0085here\""},  // NEL, a C1 control
      {"\u202egnp.exe", "\"\\u202egnp.exe\""},              // right-to-left override
      // Once quoted, a quote or a backslash of its own must not pass for the quoting's.
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
  };
  for (const auto& c : cases) {
    EXPECT_PRED_FORMAT2(sameText, events_alerter::serverText(c.text), c.want);
  }
}

// Each row joins a library failure with what was seen on the wire and the phase it happened in,
// since the code alone does not settle the answer. Code 2013 while connecting is "driver: bad
// connection" and closed before the greeting, "invalid connection" after it, and "malformed
// packet" once a second switch was seen. Both results are checked: the error returned and the line
// written to stderr.
TEST(LibraryError, TranslatesTheLibrarysFailures) {
  // The base for the variants below, which are copies with a fact or two changed. It must be
  // complete before the first copy is taken, because a later change here would not reach them.
  wireFacts connected;
  // The address that dial errors repeat, in their text and in the Addr field.
  connected.dial = "127.0.0.1:3307";
  // Both ends of the socket, local first. It shows up in the logged "read tcp" reason and not in
  // the error returned.
  connected.where = "127.0.0.1:40000->127.0.0.1:3307";
  connected.greeted = true;
  wireFacts notGreeted = connected;
  notGreeted.greeted = false;
  wireFacts empty = connected;
  // Changes just the logged reason, from "unexpected EOF" to "malformed packet"; the error
  // returned is still "invalid connection".
  empty.emptyPacket = true;
  wireFacts switchedToDialog = connected;
  // The name from the switch wins over the one in the library's message: its row has '\x01garbage'
  // in the message and expects dialog in the log.
  switchedToDialog.lastSwitch = "dialog";
  wireFacts switchedToForger = connected;
  // Written raw, the newline would put what follows it on a line of its own, looking like another
  // log entry. The row expects the name quoted, with \n and \x1b spelled out, on a single line.
  switchedToForger.lastSwitch = "gss\n[mysql] 2026/01/01 00:00:00 forged\x1b[31m";
  wireFacts switchedToOld = connected;
  switchedToOld.lastSwitch = "mysql_old_password";
  wireFacts secondSwitch = connected;
  // Outranks the code: its row carries serverLost, which would otherwise read "invalid connection"
  // and log "unexpected EOF", yet expects "malformed packet" and no log line.
  secondSwitch.secondSwitch = true;
  wireFacts keyRefused = connected;
  keyRefused.keyRefused = true;
  wireFacts fallbackFailed = connected;
  fallbackFailed.fallbackFailed = true;
  wireFacts overTls = connected;  // a login that may go over TLS only
  // With this set, an sslError while connecting becomes a dial error. A server error such as 1045
  // is left as it is, and so is an sslError in the request phase.
  overTls.tlsRequired = true;
  overTls.tlsOffered = true;
  wireFacts noTlsOffered = overTls;
  // False and unset are different answers. Both rows carry the same library message, but false
  // gives "the server does not offer TLS", while unset, where no greeting was read, gives
  // "handshake failed: " and the library's words.
  noTlsOffered.tlsOffered = false;
  wireFacts certificateFailed = overTls;
  // Replaces the library's own wording in the result, so "certificate verify failed" is followed
  // by the reason the check gave.
  certificateFailed.certificateProblem = "IP address mismatch";
  wireFacts tlsUnread = overTls;  // a greeting that did not read
  tlsUnread.tlsOffered.reset();
  // A name that did not resolve has no address to report, so its row expects an empty Addr and
  // pm-db, without the port, in the lookup reason.
  wireFacts named;  // by name; no connection was made
  named.dial = "pm-db:3306";
  // Shared by several causes, which the caller therefore cannot tell apart by the error; where a
  // line is logged, that names the method.
  const std::string notSupported = "this authentication plugin is not supported";
  // The tail of the library's message, which follows the method's name in single quotes, hence the
  // leading space.
  const std::string notAllowed = " couldn't be found in restricted_auth plugin list.";

  struct Case {
    std::string name;
    // Code, message and errno, in that order. For serverLost the errno picks the logged reason:
    // ECONNRESET gives "connection reset by peer" and 0 gives "unexpected EOF".
    failureInfo failure;
    wireFacts wire;
    phase ph;
    std::string want;
    std::string logged;  // the reason of the [mysql] line; empty for none
  };
  // The connect rows have an errno of 0 and the system's number in parentheses at the end of the
  // message: (111) is Linux's ECONNREFUSED and reads "connect: connection refused", (24) is EMFILE
  // and reads "socket: too many open files". The code chooses the word before the colon, 2002 for
  // connect and 2004 for socket. Without a number the message itself becomes the reason.
  const std::vector<Case> cases = {
      {"a server error", {1045, "Access denied for user 'robot'", 0}, connected, phase::connect,
       "Error 1045: Access denied for user 'robot' | MySQLError{Number:1045, "
       "Message:Access denied for user 'robot'}",
       ""},
      {"connection refused", {connectionError, "Can't connect to server on '127.0.0.1' (111)", 0},
       notGreeted, phase::connect,
       "dial tcp 127.0.0.1:3307: connect: connection refused | OpError{Op:dial, Net:tcp, "
       "Addr:127.0.0.1:3307, Err:connect: connection refused}",
       ""},
      {"no socket", {ipSockError, "Can't create TCP/IP socket (24)", 0}, notGreeted,
       phase::connect,
       "dial tcp 127.0.0.1:3307: socket: too many open files | OpError{Op:dial, Net:tcp, "
       "Addr:127.0.0.1:3307, Err:socket: too many open files}",
       ""},
      {"a connect error without a number", {connectionError, "Can't connect", 0}, notGreeted,
       phase::connect,
       "dial tcp 127.0.0.1:3307: Can't connect | OpError{Op:dial, Net:tcp, Addr:127.0.0.1:3307, "
       "Err:Can't connect}",
       ""},
      {"unknown host", {unknownHost, "Unknown server host 'pm-db' (-2)", 0},
       named, phase::connect,
       "dial tcp: lookup pm-db: no such host | OpError{Op:dial, Net:tcp, Addr:, "
       "Err:lookup pm-db: no such host}",
       ""},
      {"gone before the request", {serverGone, "Server has gone away", EPIPE}, connected,
       phase::request, "driver: bad connection [closed]", ""},
      {"reset while reading", {serverLost, "Lost connection", ECONNRESET}, connected,
       phase::request, "invalid connection",
       "read tcp 127.0.0.1:40000->127.0.0.1:3307: read: connection reset by peer"},
      {"end of stream while reading", {serverLost, "Lost connection", 0}, connected,
       phase::request, "invalid connection", "unexpected EOF"},
      {"closed before the greeting", {serverLost, "Lost connection", 0}, notGreeted,
       phase::connect, "driver: bad connection [closed]", "unexpected EOF"},
      {"closed after the greeting", {serverLost, "Lost connection", 0}, connected,
       phase::connect, "invalid connection", "unexpected EOF"},
      {"an empty packet", {serverLost, "Lost connection", 0}, empty, phase::request,
       "invalid connection", "malformed packet"},
      {"an unknown method in the greeting",
       {pluginNotAllowed, "Authentication plugin 'auth_gssapi_client'" + notAllowed, 0},
       connected, phase::connect, notSupported, "unknown auth plugin:auth_gssapi_client"},
      {"a refused method in the greeting",
       {pluginNotAllowed, "Authentication plugin 'mysql_clear_password'" + notAllowed, 0},
       connected, phase::connect, notSupported,
       "could not use requested auth plugin 'mysql_clear_password': " + notSupported},
      {"a switch to an unknown method: the switch names it, not the message",
       {pluginNotAllowed, "Authentication plugin '\x01garbage'" + notAllowed, 0},
       switchedToDialog, phase::connect, notSupported, "unknown auth plugin:dialog"},
      {"a switch to a method whose name holds a line of its own",
       {pluginNotAllowed, "Authentication plugin 'gss\n'" + notAllowed, 0}, switchedToForger,
       phase::connect, notSupported,
       "unknown auth plugin:\"gss\\n[mysql] 2026/01/01 00:00:00 forged\\x1b[31m\""},
      {"a switch to a refused method", {pluginNotAllowed, "Authentication plugin ''", 0},
       switchedToOld, phase::connect, notSupported, ""},
      {"a second switch, whatever the code", {serverLost, "Lost connection", 0}, secondSwitch,
       phase::connect, "malformed packet", ""},
      {"the server's key refused, whatever the code", {serverLost, "Lost connection", EPIPE},
       keyRefused, phase::connect, "the server sent its RSA key although one is pinned", ""},
      {"our plugin could not answer", {pluginCannotLoad, "plugin failed", 0}, fallbackFailed,
       phase::connect, notSupported, ""},
      {"a plugin that cannot load", {pluginCannotLoad, "Plugin dialog could not be loaded", 0},
       connected, phase::connect, notSupported, ""},
      {"too large", {packetTooLarge, "Got packet bigger than 'max_allowed_packet' bytes", 0},
       connected, phase::request,
       "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on the "
       "server",
       ""},
      {"malformed", {malformedPacket, "Malformed packet", 0}, connected, phase::request,
       "malformed packet", ""},
      {"another client error keeps its text", {sslError, "SSL connection error", 0}, connected,
       phase::connect, "SSL connection error", ""},
      // Where TLS is required, a failure to make the session is one to dial: no login went.
      {"TLS required, not offered",
       {sslError, "TLS/SSL error: SSL is required, but the server does not support it", 0},
       noTlsOffered, phase::connect,
       "dial tcp 127.0.0.1:3307: tls: the server does not offer TLS | OpError{Op:dial, "
       "Net:tcp, Addr:127.0.0.1:3307, Err:tls: the server does not offer TLS}",
       ""},
      {"TLS required, the certificate failed: the check's reason, not the library's",
       {sslError, "TLS/SSL error: certificate verify failed", 0}, certificateFailed,
       phase::connect,
       "dial tcp 127.0.0.1:3307: tls: certificate verify failed: IP address mismatch | "
       "OpError{Op:dial, Net:tcp, Addr:127.0.0.1:3307, Err:tls: certificate verify failed: IP "
       "address mismatch}",
       ""},
      {"TLS required, the handshake failed", {sslError, "TLS/SSL error: wrong version number", 0},
       overTls, phase::connect,
       "dial tcp 127.0.0.1:3307: tls: handshake failed: wrong version number | OpError{Op:dial, "
       "Net:tcp, Addr:127.0.0.1:3307, Err:tls: handshake failed: wrong version number}",
       ""},
      {"TLS required, the handshake timed out",
       {sslError, "TLS/SSL error: Connection timed out (110)", ETIMEDOUT}, overTls,
       phase::connect,
       "dial tcp 127.0.0.1:3307: tls: handshake failed: connection timed out | OpError{Op:dial, "
       "Net:tcp, Addr:127.0.0.1:3307, Err:tls: handshake failed: connection timed out}",
       ""},
      {"TLS required, a greeting that did not read",
       {sslError, "TLS/SSL error: SSL is required, but the server does not support it", 0},
       tlsUnread, phase::connect,
       "dial tcp 127.0.0.1:3307: tls: handshake failed: SSL is required, but the server does "
       "not support it | OpError{Op:dial, Net:tcp, Addr:127.0.0.1:3307, Err:tls: handshake "
       "failed: SSL is required, but the server does not support it}",
       ""},
      {"TLS required: a server error stays one", {1045, "Access denied for user 'robot'", 0},
       overTls, phase::connect,
       "Error 1045: Access denied for user 'robot' | MySQLError{Number:1045, "
       "Message:Access denied for user 'robot'}",
       ""},
      {"TLS required: a broken session later is no dial error", {sslError, "TLS/SSL error: x", 0},
       overTls, phase::request, "TLS/SSL error: x", ""},
      {"another client error without text", {sslError, "", 0}, connected, phase::connect,
       "unknown client error 2026", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Googletest allows one capture of stderr at a time, so it has to be ended before the next row
    // starts another. With just the one call in between, the log holds that call's output and no
    // other row's.
    testing::internal::CaptureStderr();
    os::Error got = events_alerter::libraryError(c.failure, c.ph, c.wire);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_PRED_FORMAT2(sameText, describe(got), c.want);
    if (c.logged.empty()) {
      // Asks for complete silence on stderr, not merely for the absence of a [mysql] line.
      EXPECT_EQ(log, "");
    } else {
      // "[mysql] YYYY/MM/DD HH:MM:SS " and the reason.
      static const std::regex stamp(R"(\[mysql\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
      // The stamp is 8 characters of "[mysql] ", 11 of date and 9 of time, each with its space, 28
      // in all. On a shorter log, substr(28) below would throw, so the test stops here and prints
      // what it got.
      ASSERT_GE(log.size(), 28u) << escaped(log);
      // The time is the moment of the call, so its shape is checked and its value is not.
      // regex_match has to cover all 28 characters.
      EXPECT_TRUE(std::regex_match(log.substr(0, 28), stamp)) << escaped(log);
      // Comparing everything after the stamp, newline included, also proves that exactly one line
      // was written.
      EXPECT_EQ(log.substr(28), c.logged + "\n") << escaped(log);
    }
  }
}

}  // namespace
