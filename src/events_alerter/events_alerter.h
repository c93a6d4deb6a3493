#pragma once
// The project-management database and the reminders built from it.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.h"

namespace events_alerter {

// Rows in the order the server sent them; each row one text per column ("Null" for NULL).
using allResult = std::vector<std::vector<std::string>>;

// Whether the database connection is encrypted: off, or TLS with the server's certificate
// verified for the host, without which nothing of the login is sent.
enum class dbTls { off, verify };

// Connection settings of the database; every call opens and closes its own connection.
struct DbRequester {
  std::string login;     // database user
  std::string pass;      // its password
  std::string host;      // host or host:port; port 3306 when none is given
  std::string database;  // the database to use
  // Seconds a connect or a single read or write may wait for the server: a server that takes
  // the connection and then says nothing must not stop the reminders for good.
  unsigned timeout = 30;
  // The server's RSA public key as PEM, pinned: the caching_sha2_password and sha256_password
  // logins encrypt the password with it and never take a key from the server. Empty: the
  // server's own is fetched over the connection.
  std::string serverKey = {};
  dbTls tls = dbTls::off;
  // With TLS, the certificates trusted (PEM); empty: the system's roots.
  std::string tlsCa = {};

  // Runs one read-only prepared statement with `params` bound as text and returns its rows.
  // A row stream that breaks off returns the rows read so far and no error. Any thread, but
  // nothing is shared between calls.
  std::expected<allResult, os::Error> Requester(std::string_view sqlStr,
                                                const std::vector<std::string>& params) const;

  // The query text parts[0] with each "?" replaced in order by parts[1], parts[2], ...; for
  // diagnostic lines only, never sent to the server.
  std::string ReqPrepare(const std::vector<std::string>& parts) const;
};

// One reminder: its body and the chat address it goes to.
class MsgInt {
 public:
  virtual ~MsgInt() = default;
  virtual std::string Message() const = 0;
  virtual std::string Remote() const = 0;
};

struct MsgStr final : MsgInt {
  std::string remote;
  std::string message;

  MsgStr(std::string r, std::string m) : remote(std::move(r)), message(std::move(m)) {}
  std::string Message() const override { return message; }
  std::string Remote() const override { return remote; }
};

using AlertList = std::vector<std::unique_ptr<MsgInt>>;

// Diagnostic rendering of a reminder, as of any record: "{remote message}".
void AppendTo(std::string& out, const std::unique_ptr<MsgInt>& msg);

// Runs one query; DbRequester::Requester in production, a fake in tests.
using Query = std::function<std::expected<allResult, os::Error>(
    std::string_view sqlStr, const std::vector<std::string>& params)>;

// Where reminders come from: the database and the web site the links point to.
struct AlertSource {
  DbRequester db;
  std::string siteUrl;  // scheme and host, no trailing "/"
  Query query;          // runs each query: db.Requester from LoadAlertSource; never empty
};

// The source from TALLYBIRD_DB_HOST, TALLYBIRD_DB_USER, TALLYBIRD_DB_PASSWORD (or the first
// line of the file TALLYBIRD_DB_PASSWORD_FILE), TALLYBIRD_DB_NAME and TALLYBIRD_SITE_URL, and
// the optional TALLYBIRD_DB_TIMEOUT, TALLYBIRD_DB_SERVER_PUBLIC_KEY (a PEM file, read here,
// of the server's RSA public key), TALLYBIRD_DB_TLS ("off" or "verify") and, with "verify",
// TALLYBIRD_DB_TLS_CA (a PEM file, read here, of the certificates to trust).
// An empty value counts as unset; a password file that cannot be read, a key file that
// cannot be read or holds no RSA public key, another TLS value, or a CA file that cannot be
// read or holds no certificate, is an error. The error says which are missing
// or what is wrong; it never holds a secret. Takes TALLYBIRD_DB_PASSWORD out of the
// environment, so that no child inherits it: main thread, before any other thread starts.
// The source's query runs DbRequester::Requester with the settings read here.
std::expected<AlertSource, os::Error> LoadAlertSource();

// The reminders due in the minute `minute` (a local minute text, 'YYYY-MM-DD HH:MM'): one per assigned user with a chat
// address, for every task whose reminder field holds that text. Prints its diagnostic lines.
// The error of a failed task query, so that the minute can be tried again; a failed address
// query skips that user silently. Reminder task only.
std::expected<AlertList, os::Error> BuildAlert(const AlertSource& source, std::string_view minute);

// The dump of a query's outcome in a diagnostic line: the table, ", ", the error.
std::string DumpResult(const allResult& rows, const std::optional<os::Error>& error);

}  // namespace events_alerter
