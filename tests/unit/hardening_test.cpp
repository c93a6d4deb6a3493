// What hostile peers showed: the stream parser against deep nesting, and the client against a
// server that ends its stream but not the connection. Each test states the behaviour the
// system must have: a hostile stanza is refused or delivered, never a crash or a square of
// its size in memory; an ended stream ends the receive.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "os/error.h"
#include "os/unique_fd.h"
#include "xmpp/client.h"
#include "xmpp/stream.h"

namespace {

using namespace std::chrono_literals;

constexpr auto hangBound = 5s;  // only a hang is this quiet on the loopback

constexpr std::string_view serverHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client'"
    " xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='localhost' version='1.0'>";

// A message whose body is followed by `depth` nested elements, each opening with `text`.
std::string nestedMessage(std::size_t depth, std::string_view text) {
  std::string out = "<message from='alice@localhost/r' type='chat'><body>echo x</body>";
  out.reserve(out.size() + depth * (7 + text.size()) + 10);
  for (std::size_t i = 0; i < depth; ++i) {
    out += "<a>";
    out += text;
  }
  for (std::size_t i = 0; i < depth; ++i) out += "</a>";
  return out + "</message>";
}

// Character data held by an element and all its descendants, walked without recursion.
std::size_t heldText(const xmpp::Element& root) {
  std::size_t total = 0;
  std::vector<const xmpp::Element*> todo{&root};
  while (!todo.empty()) {
    const xmpp::Element* e = todo.back();
    todo.pop_back();
    total += e->text.size();
    for (const xmpp::Element& child : e->children) todo.push_back(&child);
  }
  return total;
}

TEST(StreamParserHostile, MillionNestedElementsAreRefusedOrDeliveredWithoutCrashing) {
  // On a thread of the default stack size, as the chat reader runs; a crash ends the test.
  std::thread reader([] {
    xmpp::StreamParser parser;
    ASSERT_TRUE(parser.feed(serverHeader));
    auto fed = parser.feed(nestedMessage(1'000'000, ""));
    if (!fed) {
      EXPECT_EQ(fed.error().kind(), os::Error::Kind::closed) << fed.error().text();
      return;
    }
    while (auto event = parser.next()) {
    }
  });
  reader.join();
}

TEST(StreamParserHostile, NestedTextIsHeldInMemoryLinearInTheStanza) {
  const std::string stanza = nestedMessage(30'000, "x");
  xmpp::StreamParser parser;
  ASSERT_TRUE(parser.feed(serverHeader));
  auto fed = parser.feed(stanza);
  if (!fed) {
    EXPECT_EQ(fed.error().kind(), os::Error::Kind::closed) << fed.error().text();
    return;
  }
  std::size_t held = 0;
  while (auto event = parser.next()) held += heldText(event->element);
  // A few copies of the text are fine; one copy per enclosing element is not.
  EXPECT_LE(held, 4 * stanza.size()) << "bytes of text held for a stanza of " << stanza.size();
}

// A plain-TCP server on loopback for one client: plays an anonymous login, then sends what a
// test tells it and keeps the connection open until it is destroyed.
class scriptedServer {
 public:
  scriptedServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback";
    }
    port_ = ntohs(addr.sin_port);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // True when the client went through the whole login, presence included.
  bool acceptAndLogIn() {
    conn_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn_) return false;
    timeval bound{.tv_sec = std::chrono::seconds(hangBound).count(), .tv_usec = 0};
    ::setsockopt(conn_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (!readUntil("version='1.0'>")) return false;
    send(std::string(serverHeader) +
         "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
         "<mechanism>ANONYMOUS</mechanism></mechanisms></stream:features>");
    if (!readUntil("mechanism='ANONYMOUS'/>")) return false;
    send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    if (!readUntil("version='1.0'>")) return false;
    send(std::string(serverHeader) +
         "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>");
    if (!readUntil("</iq>")) return false;
    std::size_t id = received_.rfind("id='");
    if (id == std::string::npos) return false;
    std::string bindId = received_.substr(id + 4, received_.find('\'', id + 4) - id - 4);
    send("<iq type='result' id='" + bindId + "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
         "<jid>anon@localhost/r</jid></bind></iq>");
    return readUntil("</presence>");
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(conn_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  bool readUntil(std::string_view marker) {
    while (received_.find(marker, consumed_) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(conn_.get(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    consumed_ = received_.find(marker, consumed_) + marker.size();
    return true;
  }

  os::UniqueFd listener_, conn_;
  unsigned short port_ = 0;
  std::string received_;
  std::size_t consumed_ = 0;
};

// The next receive, or nullopt when it is still blocked after the bound (it is then woken by
// Close, so that the test ends either way).
std::optional<std::expected<xmpp::Stanza, os::Error>> receiveWithin(xmpp::Client& client) {
  std::promise<std::expected<xmpp::Stanza, os::Error>> result;
  auto future = result.get_future();
  std::thread receiver([&] { result.set_value(client.Receive()); });
  bool done = future.wait_for(hangBound) == std::future_status::ready;
  if (!done) client.Close();
  receiver.join();
  if (!done) return std::nullopt;
  return future.get();
}

// RFC 6120 §4.4 and §4.9: a closed stream, or a stream error, ends the stream for good,
// whether or not the server has closed the TCP connection yet.
struct EndCase {
  const char* name;
  std::string_view last;  // what the server sends before it falls silent
};

TEST(ClientStreamEnd, EndedStreamEndsReceiveThoughTheConnectionStaysOpen) {
  const EndCase cases[] = {
      {"closing stream tag", "</stream:stream>"},
      {"stream error",
       "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"},
      {"stream error and closing tag",
       "<stream:error><system-shutdown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
       "</stream:error></stream:stream>"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedServer server;
    bool loggedIn = false;
    std::thread serving([&] { loggedIn = server.acceptAndLogIn(); });
    xmpp::Options options;  // anonymous, over plain TCP
    options.server = server.address();
    options.noTls = true;
    options.show = "xa";
    auto client = xmpp::Client::Open(options);
    serving.join();
    ASSERT_TRUE(client) << client.error().text();
    ASSERT_TRUE(loggedIn);

    server.send(c.last);
    auto received = receiveWithin(**client);
    if (!received) {
      ADD_FAILURE() << "Receive still blocked " << hangBound.count()
                    << "s after the server ended its stream";
      continue;
    }
    if (received->has_value()) {
      ADD_FAILURE() << "a stanza after the end of the stream";
      continue;
    }
    EXPECT_EQ(received->error().kind(), os::Error::Kind::closed) << received->error().text();
  }
}

}  // namespace
