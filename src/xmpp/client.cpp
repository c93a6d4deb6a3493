#include "xmpp/client.h"

#include <algorithm>
#include <mutex>

#include "os/diag.h"
#include "xmpp/connection.h"
#include "xmpp/random.h"
#include "xmpp/stanza.h"

namespace xmpp {

std::expected<StreamEvent, os::Error> connection::nextEvent(const std::function<void()>& beforeWait) {
  if (failure) return std::unexpected(*failure);
  for (;;) {
    if (auto event = parser->next()) return std::move(*event);
    if (beforeWait && transport->pending() == 0) beforeWait();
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
        // Said by whoever ends the stream; the stream is over either way.
        if (std::string_view condition = parser->failureCondition(); !condition.empty()) {
          std::lock_guard lock(farewellMutex);
          farewell = StreamError(condition);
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

struct Client::state {
  connection conn;
  std::string domain;  // where round trips go: the bound address's domain
  std::shared_ptr<RoundTrips> trips = std::make_shared<RoundTrips>();
  reportAllowance reports;  // the receiving thread's
};

Client::Client(std::unique_ptr<state> s) : state_(std::move(s)) {}
Client::~Client() = default;

std::expected<std::unique_ptr<Client>, os::Error> Client::Open(const Options& options) {
  auto s = std::make_unique<state>();
  s->conn.debug = options.debug;
  if (auto done = logIn(s->conn, options); !done) {
    if (s->conn.transport) s->conn.transport->close(s->conn.farewell);
    return std::unexpected(done.error());
  }
  std::string_view bound = s->conn.boundAddress;
  bound = bound.substr(0, bound.find('/'));
  s->domain = bound.substr(bound.find('@') + 1);  // the whole address when it has no "@"
  return std::unique_ptr<Client>(new Client(std::move(s)));
}

namespace {

Stanza stanzaOf(Stanza::Kind kind, const Element& e) {
  Stanza stanza;
  stanza.kind = kind;
  stanza.from = e.attr("from");
  stanza.type = e.attr("type");
  return stanza;
}

// XEP-0199: an iq get whose only content is <ping xmlns='urn:xmpp:ping'/>.
bool isPing(const Element& iq) {
  return iq.attr("type") == "get" && iq.children.size() == 1 &&
         iq.children.front().ns == "urn:xmpp:ping" && iq.children.front().name == "ping";
}

}  // namespace

std::expected<Stanza, os::Error> Client::Receive(const std::function<void()>& beforeWait) {
  auto stanza = receiveNext(beforeWait);
  // Round trips waiting now would wait in vain.
  if (!stanza && stanza.error().kind() == os::Error::Kind::closed) state_->trips->Gone(stanza.error());
  return stanza;
}

std::expected<Stanza, os::Error> Client::receiveNext(const std::function<void()>& beforeWait) {
  connection& c = state_->conn;
  for (;;) {
    auto event = c.nextEvent(beforeWait);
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
          Stanza message = stanzaOf(Stanza::Kind::message, e);
          if (const Element* body = e.child(nsClient, "body")) message.body = body->text;
          return message;
        }
        if (e.ns == nsClient && e.name == "presence") return stanzaOf(Stanza::Kind::presence, e);
        if (e.ns == nsClient && e.name == "iq") {
          takeRoundTripAnswer(e);
          Stanza iq = stanzaOf(Stanza::Kind::iq, e);
          iq.id = e.attr("id");
          iq.ping = isPing(e);
          return iq;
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

// Only an address far beyond any valid one (RFC 7622: 3071 bytes) leaves no room for the
// body, and the server would end the stream for such a stanza.
std::expected<std::string, os::Error> Client::Message(const std::string& to, const std::string& type,
                                                      const std::string& text) {
  std::string stanza = xmpp::Message(to, type, RandomId(), text);
  if (stanza.size() > MaxMessageBytes) {
    return std::unexpected(os::Error("xmpp: message not sent: its address of " +
                                     std::to_string(to.size()) + " bytes leaves no room in a "
                                     "stanza of " + std::to_string(MaxMessageBytes) + " bytes"));
  }
  return stanza;
}

std::string Client::PingAnswer(const std::string& to, const std::string& id) {
  return PingResult(to, id);
}

std::expected<void, os::Error> Client::Write(std::string_view bytes) {
  return state_->conn.transport->write(bytes);
}

void Client::takeRoundTripAnswer(const Element& iq) {
  // A result, or an error from a server that knows no pings: either way it read the ping.
  // Only the server itself answers for its domain; a chat user cannot write that "from".
  std::string type = iq.attr("type"), from = iq.attr("from");
  if ((type != "result" && type != "error") || (!from.empty() && from != state_->domain)) return;
  state_->trips->Answered(iq.attr("id"));
}

std::shared_ptr<RoundTrip> Client::AskRoundTrip() {
  std::string id = RandomId();
  std::string request = RoundTripRequest(state_->domain, id);
  return RoundTrip::Ask(state_->trips, std::move(id), std::move(request));
}

std::chrono::steady_clock::time_point Client::LastHeard() const {
  const connection& c = state_->conn;
  // Bytes that wait unread were heard too: the receiving thread is busy, the server is not.
  if (c.transport->pending() > 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(c.lastHeard.load(std::memory_order_relaxed)));
}

const std::string& Client::BoundAddress() const { return state_->conn.boundAddress; }

void Client::Close() {
  connection& c = state_->conn;
  std::string farewell;
  {
    std::lock_guard lock(c.farewellMutex);
    farewell = c.farewell;
  }
  c.transport->close(farewell);
}

void Client::Abort() { state_->conn.transport->abort(); }

}  // namespace xmpp
