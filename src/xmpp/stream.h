#pragma once
// The incoming XML stream, parsed incrementally into top-level elements.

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
  Element element;  // for element, and ns and name only for unexpected
};

// One XML stream from its header on; a stream restart takes a new parser.
class StreamParser {
 public:
  StreamParser();
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Parses the next bytes; complete events queue up for next(). A syntax error is final.
  std::expected<void, os::Error> feed(std::string_view bytes);

  // The error for input that ended before the closing stream tag.
  os::Error endOfInput();

  std::optional<StreamEvent> next();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace xmpp
