// What hostile peers showed: the stream parser against deep nesting, DTDs, processing
// instructions and oversized stanzas, and the client against a server that ends its stream
// but not the connection. Each test states the behaviour the system must have: a hostile
// stanza is refused or delivered, never a crash, an expanded entity or a square of its size
// in memory; a refused stream ends with the stream error that names why; an ended stream
// ends the receive.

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
#include "test_text.h"
#include "xmpp/address.h"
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

// What a stream of feeds came to: the events until the first failed feed, and its failure.
struct Parsed {
  std::vector<xmpp::StreamEvent> events;
  std::optional<os::Error> failure;
  std::string condition;
  std::size_t fedBeforeFailure = 0;  // bytes of the feeds before the one that failed
};

Parsed parseFeeds(const std::vector<std::string>& feeds) {
  xmpp::StreamParser parser;
  Parsed out;
  for (const std::string& bytes : feeds) {
    auto fed = parser.feed(bytes);
    while (auto event = parser.next()) out.events.push_back(std::move(*event));
    if (!fed) {
      out.failure = fed.error();
      out.condition = parser.failureCondition();
      return out;
    }
    out.fedBeforeFailure += bytes.size();
  }
  return out;
}

// Whether the parse failed with an error of kind closed, `text`, calling for `condition`.
testing::AssertionResult refused(const Parsed& parsed, std::string_view condition,
                                 std::string_view text) {
  if (!parsed.failure) return testing::AssertionFailure() << "accepted";
  const os::Error& got = parsed.failure.value();
  if (got.text() == text && got.kind() == os::Error::Kind::closed && parsed.condition == condition) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "got  " << escaped(got.text()) << ", condition " << escaped(parsed.condition)
         << ", kind " << static_cast<int>(got.kind()) << "\nwant " << escaped(text)
         << ", condition " << escaped(condition) << ", kind closed";
}

std::size_t countElements(const Parsed& parsed, std::string_view name) {
  std::size_t n = 0;
  for (const auto& event : parsed.events) {
    if (event.kind == xmpp::StreamEvent::Kind::element && event.element.name == name) ++n;
  }
  return n;
}

// Whether any element or attribute of the events carries `marker`.
bool carries(const Parsed& parsed, std::string_view marker) {
  for (const auto& event : parsed.events) {
    std::vector<const xmpp::Element*> todo{&event.element};
    while (!todo.empty()) {
      const xmpp::Element* e = todo.back();
      todo.pop_back();
      if (e->text.find(marker) != std::string::npos) return true;
      for (const auto& [name, value] : e->attrs) {
        if (value.find(marker) != std::string::npos) return true;
      }
      for (const xmpp::Element& child : e->children) todo.push_back(&child);
    }
  }
  return false;
}

constexpr std::string_view xmlDeclaration = "<?xml version='1.0'?>";
constexpr std::string_view bareHeader =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'"
    " id='s1' from='localhost' version='1.0'>";
constexpr std::string_view internalSubset = " [<!ENTITY x 'echo pwned'>]>";
constexpr std::string_view entityBody =
    "<message from='alice@localhost/r' type='chat'><body>&x;</body></message>";

// RFC 6120 §11.1: no DTD, no entity declaration, no processing instruction, wherever in the
// stream, however the reads cut it. Nothing of a DTD may ever be used.
struct RestrictedCase {
  const char* name;
  std::vector<std::string> feeds;
  std::string_view want;  // the error text
};

TEST(StreamParserHostile, RestrictedXmlIsRefusedAndNeverExpanded) {
  const std::string header(serverHeader);
  const std::string prolog = std::string(xmlDeclaration) + "<!DOCTYPE stream:stream";
  const std::string doctype = "xmpp: restricted-xml: the server sent a document type declaration";
  const std::string entity = "xmpp: restricted-xml: the server sent an entity declaration";
  const std::string instruction = "xmpp: restricted-xml: the server sent a processing instruction";
  const RestrictedCase cases[] = {
      {"internal DTD before the header",
       {prolog + std::string(internalSubset) + std::string(bareHeader) + std::string(entityBody)},
       doctype},
      {"doctype without a subset before the header",
       {prolog + ">" + std::string(bareHeader) + "<message><body>x</body></message>"}, doctype},
      {"internal DTD before the header, cut in every part",
       {std::string(xmlDeclaration) + "<!DOC", "TYPE stream:stream [<!EN", "TITY x 'echo pwn",
        "ed'>]>" + std::string(bareHeader), std::string(entityBody)},
       doctype},
      {"entity declaration before the header", {std::string(xmlDeclaration) + "<!ENTITY x 'y'>"},
       entity},
      {"internal DTD after the header",
       {header, "<!DOCTYPE m" + std::string(internalSubset) + std::string(entityBody)}, doctype},
      {"doctype inside a stanza", {header, "<message><!DOCTYPE m>"}, doctype},
      {"doctype cut after its <", {header, "<", "!DOCTYPE m>"}, doctype},
      {"doctype cut after <!", {header + "<!", "DOCTYPE m>"}, doctype},
      {"doctype cut after its first letter", {header + "<!D", "OCTYPE m>"}, doctype},
      {"entity declaration after the header", {header, "<!ENTITY x 'echo pwned'>"}, entity},
      {"entity declaration cut after <!E", {header, "<!E", "NTITY x 'echo pwned'>"}, entity},
      {"processing instruction after the header",
       {header, "<?pwned now?><message><body>echo hi</body></message>"}, instruction},
      {"processing instruction inside a stanza", {header, "<message><?x pwned?></message>"},
       instruction},
      {"processing instruction before the header",
       {std::string(xmlDeclaration) + "<?x pwned?>" + std::string(bareHeader)}, instruction},
      {"processing instruction cut in its target", {header, "<?pw", "ned?>"}, instruction},
  };
  for (const RestrictedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed = parseFeeds(c.feeds);
    EXPECT_FALSE(carries(parsed, "pwned")) << "the DTD or instruction was used";
    EXPECT_EQ(countElements(parsed, "message"), 0u);
    EXPECT_TRUE(refused(parsed, "restricted-xml", c.want));
  }
}

// Where the reads cut a stream must never change the answer to it. A doctype or entity keyword
// run on into a name is still refused for what it begins, though expat, before the stream's
// root element, refuses it only at the byte after the name: a read later than its "<!".
struct CutCase {
  const char* name;
  std::string stream;
  std::vector<std::string> pieces;  // a cut of its own besides every split in two; or none
  std::string_view want;            // the error text, fed whole
};

TEST(StreamParserHostile, RestrictedXmlGetsTheSameAnswerHoweverTheReadsCutIt) {
  const std::string doctype = "xmpp: restricted-xml: the server sent a document type declaration";
  const std::string entity = "xmpp: restricted-xml: the server sent an entity declaration";
  const std::string header(serverHeader);
  const CutCase cases[] = {
      // A cut the fuzzer found: "<!DOCTYPEs" reached expat whole, and the rest only later.
      {"a doctype keyword run on, before the header",
       "<?xml version='1.0'?><!DOCTYPEst ream:stream [<!ENTITY x://etherx.j "
       "fr=mloa'oicelo/message>",
       {"<?", "xml version=", "'1.0'?><!D", "OCTYPEs",
        "t ream:stream [<!ENTITY x://etherx.j fr=mloa'oicelo/message>"},
       doctype},
      {"an entity keyword run on, before the header", "<?xml version='1.0'?><!ENTITYx 'y'>", {},
       entity},
      {"a doctype keyword run on, after the header", header + "<!DOCTYPEx m>", {}, doctype},
      {"an entity keyword run on, in a stanza", header + "<message><!ENTITYx 'y'>", {}, entity},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed whole = parseFeeds({c.stream});
    ASSERT_TRUE(refused(whole, "restricted-xml", c.want));
    std::vector<std::vector<std::string>> cuts;
    if (!c.pieces.empty()) cuts.push_back(c.pieces);
    for (std::size_t at = 1; at < c.stream.size(); ++at) {
      cuts.push_back({c.stream.substr(0, at), c.stream.substr(at)});
    }
    for (const auto& pieces : cuts) {
      Parsed parsed = parseFeeds(pieces);
      EXPECT_TRUE(refused(parsed, "restricted-xml", c.want))
          << "cut after " << escaped(pieces.front()) << " into " << pieces.size();
      EXPECT_EQ(parsed.events.size(), whole.events.size());
    }
  }
}

// What only looks like restricted XML is delivered, and other markup stays a syntax error.
struct LookalikeCase {
  const char* name;
  std::vector<std::string> feeds;  // after the header
  std::string_view body;  // the body delivered, or empty for a syntax error
};

TEST(StreamParserHostile, RestrictedXmlLookalikesKeepTheirMeaning) {
  const LookalikeCase cases[] = {
      {"doctype in a CDATA section",
       {"<message><body><![CDATA[<!DOCTYPE m>]]></body></message>"}, "<!DOCTYPE m>"},
      {"entity declaration in a comment, cut in its keyword",
       {"<message><!-- <!ENT", "ITY x 'y'> --><body>fine</body></message>"}, "fine"},
      {"escaped doctype in text", {"<message><body>&lt;!DOCTYPE m&gt;</body></message>"},
       "<!DOCTYPE m>"},
      {"element type declaration", {"<!ELEMENT m ANY>"}, ""},
      {"element type declaration cut after <!E", {"<!E", "LEMENT m ANY>"}, ""},
      {"doctype misspelt", {"<!DOCTIPE m>"}, ""},
  };
  for (const LookalikeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> feeds{std::string(serverHeader)};
    feeds.insert(feeds.end(), c.feeds.begin(), c.feeds.end());
    Parsed parsed = parseFeeds(feeds);
    if (c.body.empty()) {
      ASSERT_TRUE(parsed.failure);
      EXPECT_TEXT(parsed.failure->text(), "XML syntax error on line 1: not well-formed (invalid token)");
      EXPECT_EQ(parsed.condition, "");
      continue;
    }
    ASSERT_FALSE(parsed.failure) << parsed.failure->text();
    ASSERT_EQ(countElements(parsed, "message"), 1u);
    const xmpp::Element* body = parsed.events.back().element.child(xmpp::nsClient, "body");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->text, c.body);
  }
}

// A message of exactly `size` bytes and `children` + 2 elements: empty <a/>s before its body.
std::string messageOfSize(std::size_t size, std::size_t children = 0) {
  std::string head = "<message from='alice@localhost/r' type='chat'>";
  for (std::size_t i = 0; i < children; ++i) head += "<a/>";
  head += "<body>";
  const std::string tail = "</body></message>";
  return head + std::string(size - head.size() - tail.size(), 'y') + tail;
}

// `count` copies of `bytes`.
std::string repeated(std::string_view bytes, std::size_t count) {
  std::string out;
  out.reserve(bytes.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += bytes;
  return out;
}

// One top-level element may take 1 MiB on the wire and in memory, and 10,000 elements; what
// lies between stanzas, and the stanzas before, count for none of it.
struct BoundCase {
  const char* name;
  std::vector<std::string> feeds;  // after the header
  std::size_t messages;            // messages delivered
  std::string_view want;           // the error text, empty for none
};

TEST(StreamParserHostile, StanzaBoundsRefuseOnlyWhatPassesThem) {
  const std::string bytes = "xmpp: policy-violation: a stanza from the server passed 1048576 bytes";
  const std::string elements =
      "xmpp: policy-violation: a stanza from the server passed 10000 elements";
  const std::string depth =
      "xmpp: policy-violation: a stanza from the server passed 256 levels of nesting";
  const std::string wrapper = "<w:w xmlns:w='urn:x'>";
  const std::string ns1024(1024, 'n');
  const std::size_t max = xmpp::maxStanzaBytes;
  const BoundCase cases[] = {
      {"a stanza of exactly the byte bound", {messageOfSize(max)}, 1, ""},
      {"a stanza one byte past the byte bound", {messageOfSize(max + 1)}, 0, bytes},
      {"a stanza one byte past the byte bound, followed by more",
       {messageOfSize(max + 1) + messageOfSize(100)}, 0, bytes},
      {"a stanza of exactly the byte bound, whitespace around it",
       {"\n  ", messageOfSize(max) + "\n", messageOfSize(max)}, 2, ""},
      {"stanzas of the byte bound in a row, in one feed", {repeated(messageOfSize(max), 3)}, 3, ""},
      {"a start tag past the byte bound",
       {"<message from='" + std::string(max, 'x') + "'><body>x</body></message>"}, 0, bytes},
      {"a stanza of exactly the element bound", {messageOfSize(50'000, 9'998)}, 1, ""},
      {"a stanza one element past the element bound", {messageOfSize(50'000, 9'999)}, 0,
       elements},
      {"10,001 children", {"<message>" + repeated("<a/>", 10'001) + "</message>"}, 0, elements},
      {"stanzas together past both bounds",
       {repeated(messageOfSize(600'000, 6'000), 2), messageOfSize(600'000, 6'000)}, 3, ""},
      {"whitespace keep-alives of 2 MiB between stanzas",
       {messageOfSize(1000), repeated(" ", max), repeated("\n", max), messageOfSize(max)}, 2, ""},
      {"unknown elements of 2 MiB between stanzas",
       {messageOfSize(1000), repeated("<foo xmlns='urn:x'/>", 2 * max / 20), messageOfSize(max)},
       2, ""},
      {"a namespace name of 1024 bytes",
       {"<message xmlns:p='" + ns1024 + "'><p:a/></message>"}, 1, ""},
      {"a namespace name of 1025 bytes",
       {"<message xmlns:p='" + ns1024 + "n'><p:a/></message>"}, 0,
       "xmpp: policy-violation: a namespace name from the server passed 1024 bytes"},
      // Six bytes on the wire, 1 KiB in memory each: the bound is on what the stanza holds.
      {"a namespace name copied into a thousand elements",
       {"<message xmlns:p='" + ns1024 + "'>" + repeated("<p:a/>", 1'100) + "</message>"}, 0,
       bytes},
      {"a stanza of exactly the depth bound", {nestedMessage(255, "")}, 1, ""},
      {"a stanza one level past the depth bound", {nestedMessage(256, "")}, 0, depth},
      // An unknown wrapper's children arrive one by one, but it is one item with all of them.
      {"stanzas in an unknown wrapper",
       {wrapper + messageOfSize(1000) + messageOfSize(1000) + "</w:w>"}, 2, ""},
      {"unknown wrappers in a row, each of half the byte bound",
       {repeated(wrapper + messageOfSize(max / 2) + "</w:w>", 3)}, 3, ""},
      {"an unknown wrapper past the byte bound",
       {wrapper, messageOfSize(max / 2), messageOfSize(max / 2), "</w:w>"}, 1, bytes},
      {"text in an unknown wrapper past the byte bound", {wrapper, repeated("x", max), "</w:w>"},
       0, bytes},
      {"an unknown wrapper of exactly the element bound",
       {wrapper + repeated("<b/>", 9'997) + messageOfSize(100) + "</w:w>"}, 1, ""},
      {"an unknown wrapper one element past the element bound",
       {wrapper + repeated("<b/>", 9'998) + messageOfSize(100) + "</w:w>"}, 0, elements},
      {"a stanza in unknown wrappers at the depth bound",
       {repeated(wrapper, 200) + nestedMessage(55, "")}, 1, ""},
      {"a stanza in unknown wrappers past the depth bound",
       {repeated(wrapper, 200) + nestedMessage(56, "")}, 0, depth},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> feeds{std::string(serverHeader)};
    feeds.insert(feeds.end(), c.feeds.begin(), c.feeds.end());
    Parsed parsed = parseFeeds(feeds);
    EXPECT_EQ(countElements(parsed, "message"), c.messages);
    if (c.want.empty()) {
      EXPECT_FALSE(parsed.failure) << parsed.failure->text();
      continue;
    }
    EXPECT_TRUE(refused(parsed, "policy-violation", c.want));
  }
}

// Unknown elements are read through, each reported at its start tag; nested without end they
// must still meet the depth bound, or expat's stack of open tags grows with the stream.
TEST(StreamParserHostile, UnknownElementsNestedWithoutEndAreRefusedAtTheDepthBound) {
  constexpr std::size_t read = 16 * 1024;  // what the client reads at once
  std::vector<std::string> feeds{std::string(serverHeader)};
  for (std::size_t i = 0; i < 20 * 1024 * 1024 / read; ++i) {
    feeds.push_back(repeated("<a>", read / 3));
  }
  Parsed parsed = parseFeeds(feeds);
  EXPECT_TRUE(refused(parsed, "policy-violation",
                      "xmpp: policy-violation: a stanza from the server passed 256 levels of "
                      "nesting"));
  EXPECT_EQ(parsed.events.size(), 1 + xmpp::maxStanzaDepth) << "the header, then each <a>";
  EXPECT_LE(parsed.fedBeforeFailure, serverHeader.size()) << "refused in the first read";
}

TEST(StreamParserHostile, HugeAttributeValueIsRefusedSoonAfterTheByteBound) {
  // 16 MiB in the reads the client makes; expat 2.5 rescans an unfinished token on each.
  constexpr std::size_t read = 16 * 1024;
  std::vector<std::string> feeds{std::string(serverHeader), "<message from='"};
  for (std::size_t i = 0; i < 16 * 1024 * 1024 / read; ++i) feeds.emplace_back(read, 'x');
  Parsed parsed = parseFeeds(feeds);
  ASSERT_TRUE(refused(parsed, "policy-violation",
                      "xmpp: policy-violation: a stanza from the server passed 1048576 bytes"));
  std::size_t stanzaBytes = parsed.fedBeforeFailure - serverHeader.size();
  EXPECT_LE(stanzaBytes, xmpp::maxStanzaBytes) << "bytes of the stanza fed before the one refused";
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

  // What the client sent since the last read, through `marker`; empty when the marker did not
  // come within the bound.
  std::string readThrough(std::string_view marker) {
    std::size_t from = consumed_;
    if (!readUntil(marker)) return {};
    return received_.substr(from, consumed_ - from);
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

// A client logged in anonymously over plain TCP to `server`; null, the failure added, when the
// login did not go through.
std::unique_ptr<xmpp::Client> logIn(scriptedServer& server) {
  bool loggedIn = false;
  std::thread serving([&] { loggedIn = server.acceptAndLogIn(); });
  xmpp::Options options;
  options.server = server.address();
  options.noTls = true;
  options.show = "xa";
  auto client = xmpp::Client::Open(options);
  serving.join();
  if (!client) {
    ADD_FAILURE() << "login: " << client.error().text();
    return nullptr;
  }
  if (!loggedIn) {
    ADD_FAILURE() << "the server's side of the login did not go through";
    return nullptr;
  }
  return std::move(*client);
}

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
    auto client = logIn(server);
    if (!client) continue;

    server.send(c.last);
    auto received = receiveWithin(*client);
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

// The client, not the parser, answers a refused stream, and the receiving thread writes
// nothing: the stream error goes out when the writer ends the stream.
TEST(ClientStreamEnd, RestrictedXmlIsAnsweredWithItsStreamErrorWhenTheStreamEnds) {
  scriptedServer server;
  auto client = logIn(server);
  ASSERT_TRUE(client);

  server.send("<!DOCTYPE m [<!ENTITY x 'echo pwned'>]><message from='alice@localhost/r'"
              " type='chat'><body>&x;</body></message>");
  auto received = receiveWithin(*client);
  ASSERT_TRUE(received) << "Receive still blocked " << hangBound.count() << "s after the DTD";
  ASSERT_FALSE(received->has_value()) << "a stanza from a DTD: " << (*received)->body;
  EXPECT_EQ(received->error().kind(), os::Error::Kind::closed);
  EXPECT_TEXT(received->error().text(),
              "xmpp: restricted-xml: the server sent a document type declaration");
  client->Close();
  EXPECT_BYTES(server.readThrough("</stream:stream>"),
               "<stream:error><restricted-xml xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
               "</stream:error></stream:stream>");
}

// A bound address names the robot in its output and in its status to a service manager: it
// must be one address on one line, within the sizes of RFC 7622.
TEST(BoundAddress, IsAFullAddressOnOneLine) {
  const std::string part1023(1023, 'p'), part1024(1024, 'p');
  struct Case {
    std::string address;
    bool want;
  } cases[] = {
      {"bot@localhost/r", true},
      {"b@l/r", true},
      {"bot@localhost/r/s@t", true},  // a resource may hold both
      {"bot@localhost/caf\xC3\xA9", true},
      {"", false},
      {"bot@localhost", false},
      {"bot@localhost/", false},
      {"@localhost/r", false},
      {"bot@/r", false},
      {"localhost/r", false},
      {"bot/r@localhost", false},
      {"bot@evil@localhost/r", false},
      {part1023 + "@localhost/r", true},
      {part1024 + "@localhost/r", false},
      {"bot@" + part1023 + "/r", true},
      {"bot@" + part1024 + "/r", false},
      {"bot@localhost/" + part1023, true},
      {"bot@localhost/" + part1024, false},
      {"bot\nWATCHDOG=trigger\nSTATUS=forged@localhost/x", false},
      {"bot@localhost/r\n", false},
      {"bot@localhost/r\r", false},
      {"bot@localhost/a b", false},
      {"bot@localhost/a\tb", false},
      {std::string("bot@localhost/a\0b", 17), false},
      {"bot@localhost/a\x7f", false},
      {"bot@localhost/a\xC2\x85", false},      // NEL, a C1 control
      {"bot@localhost/a\xC2\x9F", false},      // the last C1 control
      {"bot@localhost/a\xC2\xA0", true},       // no-break space: the server's to judge
      {"bot@localhost/a\xE2\x80\xA8", false},  // line separator
      {"bot@localhost/a\xE2\x80\xA9", false},  // paragraph separator
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xmpp::IsFullAddress(c.address), c.want) << escaped(c.address);
  }
}

// The receives of a flood of unknown elements, up to the message after it: how many reported
// each one, and whether the message arrived.
struct FloodSeen {
  std::size_t reports = 0;
  bool message = false;
};

FloodSeen receiveThroughMessage(xmpp::Client& client, const std::string& report) {
  FloodSeen seen;
  while (auto received = receiveWithin(client)) {
    if (received->has_value()) {
      seen.message = (*received)->body == "after";
      break;
    }
    EXPECT_TEXT(received->error().text(), report);
    if (received->error().kind() == os::Error::Kind::closed) break;
    ++seen.reports;
  }
  return seen;
}

// Every unknown element would be a line of output: a flood of them gets a line for each of the
// first three, then one a second, and the stanzas after it arrive.
TEST(ClientUnknownElements, AFloodIsReportedThriceThenOnceASecond) {
  const std::string after =
      "<message from='alice@localhost/r' type='chat'><body>after</body></message>";
  scriptedServer server;
  auto client = logIn(server);
  ASSERT_TRUE(client);

  server.send(repeated("<x xmlns='urn:x'/>", 1000) + after);
  FloodSeen flood = receiveThroughMessage(*client, "unexpected XMPP message urn:x <x/>");
  EXPECT_EQ(flood.reports, 3u);
  EXPECT_TRUE(flood.message);

  // A second later one more report is due, and only one.
  std::this_thread::sleep_for(1100ms);
  server.send("<y xmlns='urn:y'/><y xmlns='urn:y'/>" + after);
  FloodSeen later = receiveThroughMessage(*client, "unexpected XMPP message urn:y <y/>");
  EXPECT_EQ(later.reports, 1u);
  EXPECT_TRUE(later.message);
}

}  // namespace
