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
    if (!got) {
      failure = os::Error(got.error().text(), os::Error::Kind::closed);
    } else {
      failure = streamEnded ? os::Error("EOF", os::Error::Kind::closed) : parser->endOfInput();
    }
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
        c.streamEnded = true;
        continue;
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
        // A stream error is followed by the end of the stream; that is what shows.
        if (e.ns == nsStream && e.name == "error") continue;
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
