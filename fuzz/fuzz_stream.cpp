// A server's stream header, then arbitrary bytes, fed to the stream parser in chunks of
// random sizes and drained after every feed. The same bytes fed whole must give the same
// events: where TCP splits a stanza must never matter.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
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
};

void drain(xmpp::StreamParser& parser, Outcome& outcome) {
  while (auto event = parser.next()) {
    std::string text = std::to_string(static_cast<int>(event->kind));
    render(event->element, text);
    // The lookups a receive makes must hold up on whatever arrived.
    (void)event->element.attr("from");
    (void)event->element.child(xmpp::nsClient, "body");
    outcome.events.push_back(std::move(text));
  }
}

Outcome parse(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  xmpp::StreamParser parser;
  Outcome outcome;
  if (!parser.feed(serverHeader)) std::abort();
  drain(parser, outcome);
  if (outcome.events.size() != 1 || outcome.events[0].rfind("0<http://etherx.jabber.org/streams|stream>", 0) != 0) {
    std::abort();
  }
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    auto fed = parser.feed(bytes.substr(from, cut - from));
    drain(parser, outcome);
    if (!fed) {
      if (fed.error().kind() != os::Error::Kind::closed) std::abort();
      outcome.failed = true;
      return outcome;
    }
    from = cut;
  }
  (void)parser.endOfInput();
  return outcome;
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

  Outcome chunked = parse(bytes, cuts);
  Outcome whole = parse(bytes, {bytes.size()});
  if (chunked.failed != whole.failed || chunked.events != whole.events) std::abort();
  return 0;
}
