// One query per call: connect, ping, prepare, execute, read the rows, close. Ping, prepare
// and execute each get three attempts while the connection proves unusable before the
// request left; the third runs on a newly opened connection.

#include <charconv>
#include <optional>

#include "events_alerter/cells.h"
#include "events_alerter/events_alerter.h"
#include "events_alerter/mariadb/connection.h"
#include "events_alerter/mariadb/error.h"

namespace events_alerter {
namespace {

constexpr int attemptsPerStep = 3;

// "host", "host:port" or "[v6]:port"; a text that does not split is all host, on port 3306.
std::expected<dbTarget, os::Error> targetOf(const DbRequester& r) {
  dbTarget target{.host = r.host,
                  .user = r.login,
                  .password = r.pass,
                  .database = r.database,
                  .timeout = r.timeout,
                  .serverKey = r.serverKey,
                  .verifyTls = r.tls == dbTls::verify,
                  .tlsCa = r.tlsCa};
  std::string_view host = r.host;
  std::optional<std::string_view> port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') {
      port = host.substr(close + 2);
      host = host.substr(1, close - 1);
    } else if (close == host.size() - 1) {
      host = host.substr(1, close - 1);
    }
  } else if (auto colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  target.host = host.empty() ? "127.0.0.1" : std::string(host);
  if (port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (port->empty() || ec != std::errc() || end != port->data() + port->size() ||
        value > 65535) {
      return std::unexpected(dialError(target.host + ":" + std::string(*port), "unknown port"));
    }
    target.port = value;
  }
  return target;
}

// The connection and the statement of one call.
class session {
 public:
  explicit session(dbTarget target) : target_(std::move(target)) {}

  // Runs `step` until it succeeds, fails for good, or has found an unusable connection
  // three times.
  template <class Step>
  std::expected<void, os::Error> attempt(Step step) {
    for (int i = 0; i < attemptsPerStep; ++i) {
      auto done = step();
      if (done || done.error().kind() != os::Error::Kind::closed) return done;
      drop();
    }
    return std::unexpected(os::Error("driver: bad connection"));
  }

  std::expected<void, os::Error> ping() {
    if (auto ok = connection(); !ok) return ok;
    return conn_->ping();
  }

  std::expected<void, os::Error> prepare(std::string_view query) {
    if (auto ok = connection(); !ok) return ok;
    auto stmt = conn_->prepare(query);
    if (!stmt) return std::unexpected(stmt.error());
    stmt_.emplace(std::move(*stmt));
    return {};
  }

  // On a connection opened after the prepare step the statement is prepared again.
  std::expected<void, os::Error> execute(std::string_view query,
                                         const std::vector<std::string>& params) {
    if (!stmt_) {
      if (auto ok = prepare(query); !ok) return ok;
    } else if (auto ok = connection(); !ok) {
      return ok;
    }
    return stmt_->execute(params);
  }

  dbStatement& statement() { return *stmt_; }

 private:
  // An open connection: a reused one is checked first, a missing one is opened.
  std::expected<void, os::Error> connection() {
    if (conn_) return conn_->checkAlive();
    auto conn = dbConnection::open(target_);
    if (!conn) return std::unexpected(conn.error());
    conn_.emplace(std::move(*conn));
    return {};
  }

  void drop() {
    stmt_.reset();
    conn_.reset();
  }

  dbTarget target_;
  std::optional<dbConnection> conn_;
  std::optional<dbStatement> stmt_;
};

}  // namespace

std::expected<allResult, os::Error> DbRequester::Requester(
    std::string_view sqlStr, const std::vector<std::string>& params) const {
  auto target = targetOf(*this);
  if (!target) return std::unexpected(target.error());
  session s(std::move(*target));

  if (auto ok = s.attempt([&] { return s.ping(); }); !ok) return std::unexpected(ok.error());
  if (auto ok = s.attempt([&] { return s.prepare(sqlStr); }); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = s.attempt([&] { return s.execute(sqlStr, params); }); !ok) {
    return std::unexpected(ok.error());
  }

  // A row stream that breaks off just ends the list; fetch() has logged why.
  allResult rows;
  for (;;) {
    auto row = s.statement().fetch();
    if (!row || !*row) break;
    std::vector<std::string> texts;
    texts.reserve((*row)->size());
    for (const Cell& cell : **row) texts.push_back(cellText(cell));
    rows.push_back(std::move(texts));
  }
  return rows;
}

std::string DbRequester::ReqPrepare(const std::vector<std::string>& parts) const {
  if (parts.empty()) return "";
  const std::string& query = parts[0];
  if (parts.size() == 1) return query;
  // Only the markers of the query are replaced, never a "?" inside an inserted value.
  std::string out;
  std::size_t next = 1;
  for (char c : query) {
    if (c == '?' && next < parts.size()) {
      out += parts[next++];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace events_alerter
