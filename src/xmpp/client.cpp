#include "xmpp/client.h"

#include <unistd.h>

#include "xmpp/connection.h"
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
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, trace.data(), trace.size());
      }
      if (auto fed = parser->feed({buf, *got}); !fed) {
        failure = fed.error();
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
          if (isPing(e)) (void)c.send(PingResult(e.attr("from"), e.attr("id")));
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

std::expected<void, os::Error> Client::Send(const std::string& to, const std::string& type,
                                            const std::string& text) {
  return state_->conn.send(Message(to, type, RandomId(), text));
}

void Client::Close() { state_->conn.transport->close(); }

}  // namespace xmpp
