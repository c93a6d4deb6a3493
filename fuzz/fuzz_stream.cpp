// A server's stream header, then arbitrary bytes, fed to the stream parser in chunks of
// random sizes and drained after every feed; bytes that open with an XML declaration are the
// whole stream, prolog included. The same bytes fed whole must give the same events and the
// same refusal: where TCP splits a stanza must never matter. No element may hold more than
// the stanza bounds, and nothing at or after a DTD or processing instruction is delivered.

#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xmpp/stream.h"

namespace {

constexpr std::string_view serverHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client'"
    " xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='localhost' version='1.0'"
    " xml:lang='en'>";

// An event reduced to what a reader of the stream can see of it.
void render(const xmpp::Element& e, std::string& out) {
  out += '<';
  out += e.ns;
  out += '|';
  out += e.name;
  for (const auto& [name, value] : e.attrs) {
    out += ' ';
    out += name;
    out += '=';
    out += value;
  }
  out += '>';
  out += std::to_string(e.text.size());
  out += ':';
  out += e.text;
  for (const xmpp::Element& c : e.children) render(c, out);
  out += "</>";
}

struct Outcome {
  std::vector<std::string> events;
  bool failed = false;
  std::string condition;  // the stream error the failure calls for
};

// What the parser bounds of one event's element: held bytes, elements and levels of nesting,
// all within it counted, walked without recursion; and no namespace name past its own bound.
void checkBounds(const xmpp::StreamEvent& event) {
  std::size_t bytes = 0;
  std::size_t elements = 0;
  std::size_t depth = 0;
  std::vector<std::pair<const xmpp::Element*, std::size_t>> todo{{&event.element, 1}};
  while (!todo.empty()) {
    auto [e, level] = todo.back();
    todo.pop_back();
    if (e->ns.size() > xmpp::maxNamespaceBytes) std::abort();
    ++elements;
    depth = std::max(depth, level);
    bytes += e->ns.size() + e->name.size() + e->text.size();
    for (const auto& [name, value] : e->attrs) bytes += name.size() + value.size();
    for (const xmpp::Element& c : e->children) todo.emplace_back(&c, level + 1);
  }
  if (event.kind != xmpp::StreamEvent::Kind::element) return;
  if (bytes > xmpp::maxStanzaBytes || elements > xmpp::maxStanzaElements ||
      depth > xmpp::maxStanzaDepth) {
    std::abort();
  }
}

void drain(xmpp::StreamParser& parser, Outcome& outcome) {
  while (auto event = parser.next()) {
    checkBounds(*event);
    std::string text = std::to_string(static_cast<int>(event->kind));
    render(event->element, text);
    // The lookups a receive makes must hold up on whatever arrived.
    (void)event->element.attr("from");
    (void)event->element.child(xmpp::nsClient, "body");
    outcome.events.push_back(std::move(text));
  }
}

Outcome parse(bool withHeader, std::string_view bytes, const std::vector<std::size_t>& cuts) {
  xmpp::StreamParser parser;
  Outcome outcome;
  if (withHeader) {
    if (!parser.feed(serverHeader)) std::abort();
    drain(parser, outcome);
    if (outcome.events.size() != 1 ||
        !outcome.events[0].starts_with("0<http://etherx.jabber.org/streams|stream ")) {
      std::abort();
    }
  }
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    auto fed = parser.feed(bytes.substr(from, cut - from));
    drain(parser, outcome);
    if (!fed) {
      if (fed.error().kind() != os::Error::Kind::closed) std::abort();
      if (fed.error().text().find('\n') != std::string::npos) std::abort();
      outcome.failed = true;
      outcome.condition = parser.failureCondition();
      return outcome;
    }
    from = cut;
  }
  (void)parser.endOfInput();
  return outcome;
}

// Where plain expat, which knows no bounds, finds the first doctype or processing instruction
// in `stream`: a byte inside it, or npos when there is none before the first syntax error.
std::size_t firstRestricted(std::string_view stream) {
  struct finder {
    XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
    std::size_t at = std::string_view::npos;
    void found() {
      at = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser));
      XML_StopParser(parser, XML_FALSE);
    }
  } f;
  XML_SetUserData(f.parser, &f);
  XML_SetStartDoctypeDeclHandler(
      f.parser, [](void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<finder*>(self)->found();
      });
  XML_SetProcessingInstructionHandler(f.parser, [](void* self, const XML_Char*, const XML_Char*) {
    static_cast<finder*>(self)->found();
  });
  (void)XML_Parse(f.parser, stream.data(), static_cast<int>(stream.size()), XML_FALSE);
  XML_ParserFree(f.parser);
  return f.at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // The first four bytes seed the chunk sizes, the rest is what the server sends.
  std::uint32_t seed = data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  std::string_view bytes(reinterpret_cast<const char*>(data + 4), size - 4);

  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < bytes.size();) {
    seed = seed * 1103515245u + 12345u;
    // Mostly small pieces, now and then a large one, as reads of 16 KiB at most deliver them.
    std::size_t piece = (seed >> 16) % 8 == 0 ? 1 + (seed >> 8) % 16384 : 1 + (seed >> 16) % 17;
    at = std::min(bytes.size(), at + piece);
    cuts.push_back(at);
  }

  // A stream of its own opens with the XML declaration, which is allowed nowhere else.
  bool withHeader = !bytes.starts_with("<?xml ");
  Outcome chunked = parse(withHeader, bytes, cuts);
  Outcome whole = parse(withHeader, bytes, {bytes.size()});
  if (chunked.failed != whole.failed || chunked.events != whole.events ||
      chunked.condition != whole.condition) {
    std::abort();
  }

  // What came before a DTD or a processing instruction is all that is ever delivered, and
  // the stream is refused for it unless something before it was already refused.
  std::size_t offset = withHeader ? serverHeader.size() : 0;
  std::size_t at =
      firstRestricted(std::string(serverHeader.substr(0, offset)) + std::string(bytes));
  if (at == std::string_view::npos) return 0;
  if (at < offset) std::abort();  // the header holds neither
  Outcome before = parse(withHeader, bytes.substr(0, at - offset), {at - offset});
  if (!whole.failed || whole.events != before.events) std::abort();
  if (!before.failed && whole.condition != "restricted-xml") std::abort();
  return 0;
}
