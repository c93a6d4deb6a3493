#include "xmpp/client.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "os/diag.h"
#include "xmpp/connection.h"
#include "xmpp/random.h"
#include "xmpp/stanza.h"

namespace xmpp {

std::expected<StreamEvent, os::Error> connection::nextEvent() {
  if (failure) return std::unexpected(*failure);
  for (;;) {
    if (auto event = parser->next()) return std::move(*event);
    char buf[16384];
    auto got = transport->read(buf, sizeof buf);
    if (got && *got > 0) {
      lastHeard.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                      std::memory_order_relaxed);
      if (debug) {
        std::string trace(buf, *got);
        trace += '\n';
        os::WriteErr(trace);
      }
      if (auto fed = parser->feed({buf, *got}); !fed) {
        failure = fed.error();
        // The stream is over either way, so a stream error that cannot be sent is no matter.
        if (std::string_view condition = parser->failureCondition(); !condition.empty()) {
          (void)transport->write(StreamError(condition));
        }
        return std::unexpected(*failure);
      }
      continue;
    }
    failure = got ? parser->endOfInput() : os::Error(got.error().text(), os::Error::Kind::closed);
    return std::unexpected(*failure);
  }
}

// What reports of unknown elements may go out: each is a line in the log, so a server that
// floods them gets a line for each of the first few, then one a second.
class reportAllowance {
 public:
  bool take(std::chrono::steady_clock::time_point now) {
    auto from = std::max(due_, now);
    if (from + every - now > burst * every) return false;
    due_ = from + every;
    return true;
  }

 private:
  static constexpr auto every = std::chrono::seconds(1);
  static constexpr int burst = 3;
  std::chrono::steady_clock::time_point due_{};  // when the allowance is whole again
};

// Round trips waiting for their answers: the receiving thread marks them answered.
struct roundTrips {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, bool> answered;  // by ping id, while its caller waits
  std::optional<os::Error> gone;         // the link failed for good
};

struct Client::state {
  connection conn;
  std::string domain;  // where round trips go: the bound address's domain
  roundTrips trips;
  reportAllowance reports;  // the receiving thread's
};

Client::Client(std::unique_ptr<state> s) : state_(std::move(s)) {}
Client::~Client() = default;

std::expected<std::unique_ptr<Client>, os::Error> Client::Open(const Options& options) {
  auto s = std::make_unique<state>();
  s->conn.debug = options.debug;
  if (auto done = logIn(s->conn, options); !done) {
    if (s->conn.transport) s->conn.transport->close();
    return std::unexpected(done.error());
  }
  std::string_view bound = s->conn.boundAddress;
  bound = bound.substr(0, bound.find('/'));
  s->domain = bound.substr(bound.find('@') + 1);  // the whole address when it has no "@"
  return std::unique_ptr<Client>(new Client(std::move(s)));
}

namespace {

// XEP-0199: an iq get whose only content is <ping xmlns='urn:xmpp:ping'/>.
bool isPing(const Element& iq) {
  return iq.attr("type") == "get" && iq.children.size() == 1 &&
         iq.children.front().ns == "urn:xmpp:ping" && iq.children.front().name == "ping";
}

}  // namespace

std::expected<Stanza, os::Error> Client::Receive() {
  auto stanza = receiveNext();
  if (!stanza && stanza.error().kind() == os::Error::Kind::closed) {
    // Round trips waiting now would wait in vain.
    std::lock_guard lock(state_->trips.mutex);
    state_->trips.gone = stanza.error();
    state_->trips.changed.notify_all();
  }
  return stanza;
}

std::expected<Stanza, os::Error> Client::receiveNext() {
  connection& c = state_->conn;
  for (;;) {
    auto event = c.nextEvent();
    if (!event) return std::unexpected(event.error());
    Element& e = event->element;
    switch (event->kind) {
      case StreamEvent::Kind::header:
        continue;
      case StreamEvent::Kind::end:
        // RFC 6120 §4.4: the stream is over, whether or not the server closes TCP as well.
        c.failure = os::Error("EOF", os::Error::Kind::closed);
        return std::unexpected(*c.failure);
      case StreamEvent::Kind::unexpected:
        break;
      case StreamEvent::Kind::element:
        if (e.ns == nsClient && e.name == "message") {
          const Element* body = e.child(nsClient, "body");
          return Stanza{Stanza::Kind::message, e.attr("from"), e.attr("type"),
                        body ? body->text : std::string()};
        }
        if (e.ns == nsClient && e.name == "presence") {
          return Stanza{Stanza::Kind::presence, e.attr("from"), e.attr("type"), {}};
        }
        if (e.ns == nsClient && e.name == "iq") {
          // Answered before anything else is read: the reader waits while it writes this.
          if (isPing(e)) (void)c.transport->write(PingResult(e.attr("from"), e.attr("id")));
          takeRoundTripAnswer(e);
          return Stanza{Stanza::Kind::iq, e.attr("from"), e.attr("type"), {}};
        }
        // A stream error ends the stream (RFC 6120 §4.9); it shows as the end of the stream.
        if (e.ns == nsStream && e.name == "error") {
          c.failure = os::Error("EOF", os::Error::Kind::closed);
          return std::unexpected(*c.failure);
        }
        break;
    }
    if (!state_->reports.take(std::chrono::steady_clock::now())) continue;
    return std::unexpected(os::Error("unexpected XMPP message " + e.ns + " <" + e.name + "/>"));
  }
}

namespace {

// A message stanza, or the error when it cannot fit MaxMessageBytes: only an address far
// beyond any valid one (RFC 7622: 3071 bytes) leaves no room for the body, and the server
// would end the stream for such a stanza.
std::expected<std::string, os::Error> messageStanza(const std::string& to, const std::string& type,
                                                    const std::string& text) {
  std::string stanza = Message(to, type, RandomId(), text);
  if (stanza.size() > MaxMessageBytes) {
    return std::unexpected(os::Error("xmpp: message not sent: its address of " +
                                     std::to_string(to.size()) + " bytes leaves no room in a "
                                     "stanza of " + std::to_string(MaxMessageBytes) + " bytes"));
  }
  return stanza;
}

}  // namespace

std::expected<void, os::Error> Client::Send(const std::string& to, const std::string& type,
                                            const std::string& text) {
  auto stanza = messageStanza(to, type, text);
  if (!stanza) return std::unexpected(stanza.error());
  return state_->conn.transport->write(*stanza);
}

std::expected<void, os::Error> Client::Reply(const std::string& to, const std::string& type,
                                             const std::string& text) {
  auto stanza = messageStanza(to, type, text);
  if (!stanza) return std::unexpected(stanza.error());
  state_->conn.transport->hold(*stanza);
  return {};
}

bool Client::Backlogged() const { return state_->conn.transport->backlogged(); }

void Client::takeRoundTripAnswer(const Element& iq) {
  // A result, or an error from a server that knows no pings: either way it read the ping.
  // Only the server itself answers for its domain; a chat user cannot write that "from".
  std::string type = iq.attr("type"), from = iq.attr("from");
  if ((type != "result" && type != "error") || (!from.empty() && from != state_->domain)) return;
  roundTrips& trips = state_->trips;
  std::lock_guard lock(trips.mutex);
  auto waiting = trips.answered.find(iq.attr("id"));
  if (waiting == trips.answered.end()) return;  // late, or never ours: dropped
  waiting->second = true;
  trips.changed.notify_all();
}

std::expected<void, os::Error> Client::RoundTrip(std::chrono::milliseconds timeout) {
  roundTrips& trips = state_->trips;
  std::string id = RandomId();
  {
    std::lock_guard lock(trips.mutex);
    if (trips.gone) return std::unexpected(*trips.gone);
    trips.answered[id] = false;
  }
  // Sent within the time limit too: a link too full to take a ping is as good as deaf.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  connection& c = state_->conn;
  c.transport->hold(RoundTripRequest(state_->domain, id));
  auto sent = c.transport->flushBy(deadline);
  std::unique_lock lock(trips.mutex);
  bool answered = sent && trips.changed.wait_until(lock, deadline, [&] {
    return trips.answered[id] || trips.gone.has_value();
  }) && trips.answered[id];
  trips.answered.erase(id);
  if (answered) return {};
  if (!sent) return std::unexpected(sent.error());
  if (trips.gone) return std::unexpected(*trips.gone);
  return std::unexpected(os::Error("xmpp: the server did not answer a ping in " +
                                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                      timeout).count()) +
                                   " s"));
}

std::chrono::steady_clock::time_point Client::LastHeard() const {
  const connection& c = state_->conn;
  // Bytes that wait unread were heard too: the receiving thread is busy, the server is not.
  if (c.transport->unreadInput() > 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(c.lastHeard.load(std::memory_order_relaxed)));
}

const std::string& Client::BoundAddress() const { return state_->conn.boundAddress; }

std::expected<void, os::Error> Client::Flush() { return state_->conn.transport->flush(); }

std::expected<bool, os::Error> Client::FlushNow() { return state_->conn.transport->flushNow(); }

void Client::Close() { state_->conn.transport->close(); }

}  // namespace xmpp
