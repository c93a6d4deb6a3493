#pragma once
// The incoming XML stream, parsed incrementally into top-level elements.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/error.h"

namespace xmpp {

inline constexpr std::string_view nsClient = "jabber:client";
inline constexpr std::string_view nsStream = "http://etherx.jabber.org/streams";

// The most one top-level element may take: bytes on the wire, counted from the end of what
// came before it, and bytes held (names, namespace names, attributes, text); elements, itself
// included; and levels of nesting, itself the first. An unknown element is one such item with
// everything up to its end tag, the stanzas read out of it included. A namespace name is
// copied into every element in it, so it has a bound of its own.
inline constexpr std::size_t maxStanzaBytes = 1 << 20;
inline constexpr std::size_t maxStanzaElements = 10'000;
inline constexpr std::size_t maxStanzaDepth = 256;
inline constexpr std::size_t maxNamespaceBytes = 1024;

struct Element {
  std::string ns;
  std::string name;  // local name
  std::vector<std::pair<std::string, std::string>> attrs;  // unqualified names only
  std::vector<Element> children;
  std::string text;  // its own character data, not its children's

  // The attribute's value, empty when absent.
  std::string attr(std::string_view key) const;
  const Element* child(std::string_view childNs, std::string_view childName) const;
};

struct StreamEvent {
  enum class Kind {
    header,      // the server's stream header
    element,     // a complete top-level element
    unexpected,  // the start tag of a top-level element that is no stanza; its children follow
    end,         // the server's closing stream tag
  };
  Kind kind;
  Element element;  // for element; for header and unexpected, without children or text
};

// One XML stream from its header on; a stream restart takes a new parser.
class StreamParser {
 public:
  StreamParser();
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Parses the next bytes; complete events queue up for next(). Fails, for good, with an error
  // of kind closed on a syntax error, on XML that RFC 6120 §11.1 forbids (a DTD, an entity
  // declaration, a processing instruction), and on a top-level element past the bounds above.
  std::expected<void, os::Error> feed(std::string_view bytes);

  // The stream error condition (RFC 6120 §4.9.3) that the failure of feed calls for:
  // "restricted-xml" or "policy-violation"; empty before a failure and for a syntax error.
  std::string_view failureCondition() const;

  // The error for input that ended before the closing stream tag.
  os::Error endOfInput();

  std::optional<StreamEvent> next();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace xmpp
