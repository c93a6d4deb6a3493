#include "xmpp/client.h"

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

struct Client::state {
  connection conn;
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
          return Stanza{Stanza::Kind::iq, e.attr("from"), e.attr("type"), {}};
        }
        // A stream error ends the stream (RFC 6120 §4.9); it shows as the end of the stream.
        if (e.ns == nsStream && e.name == "error") {
          c.failure = os::Error("EOF", os::Error::Kind::closed);
          return std::unexpected(*c.failure);
        }
        break;
    }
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

const std::string& Client::BoundAddress() const { return state_->conn.boundAddress; }

std::expected<void, os::Error> Client::Flush() { return state_->conn.transport->flush(); }

std::expected<bool, os::Error> Client::FlushNow() { return state_->conn.transport->flushNow(); }

void Client::Close() { state_->conn.transport->close(); }

}  // namespace xmpp
