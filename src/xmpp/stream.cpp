// expat, with namespace processing, turned into top-level elements.

#include "xmpp/stream.h"

#include <expat.h>

namespace xmpp {
namespace {

struct parserDeleter {
  void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};

// Elements that a receive hands over whole; any other top-level element is reported at its
// start tag, and its children are then read as top-level elements themselves.
bool isWholeElement(std::string_view ns, std::string_view name) {
  if (ns == nsClient) return name == "message" || name == "presence" || name == "iq";
  if (ns == nsStream) return name == "features" || name == "error";
  if (ns == "urn:ietf:params:xml:ns:xmpp-tls") return name == "proceed" || name == "failure";
  if (ns == "urn:ietf:params:xml:ns:xmpp-sasl") {
    return name == "success" || name == "failure" || name == "challenge";
  }
  return false;
}

// expat names are "namespace local" with a space as the separator; no namespace, "local".
std::pair<std::string, std::string> splitName(const XML_Char* qualified) {
  std::string_view name(qualified);
  std::size_t space = name.rfind(' ');
  if (space == std::string_view::npos) return {"", std::string(name)};
  return {std::string(name.substr(0, space)), std::string(name.substr(space + 1))};
}

}  // namespace

std::string Element::attr(std::string_view key) const {
  for (const auto& [name, value] : attrs) {
    if (name == key) return value;
  }
  return {};
}

const Element* Element::child(std::string_view childNs, std::string_view childName) const {
  for (const Element& c : children) {
    if (c.ns == childNs && c.name == childName) return &c;
  }
  return nullptr;
}

struct StreamParser::state {
  std::unique_ptr<XML_ParserStruct, parserDeleter> parser{XML_ParserCreateNS(nullptr, ' ')};
  static constexpr std::size_t maxDepth = 256;
  bool inStream = false;
  bool tooDeep = false;
  int transparent = 0;         // open elements reported as unexpected, read through
  std::vector<Element> open;   // the element being built, outermost first
  std::deque<StreamEvent> events;

  static void onStart(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<state*>(self)->start(name, atts);
  }
  static void onEnd(void* self, const XML_Char*) { static_cast<state*>(self)->end(); }
  static void onText(void* self, const XML_Char* text, int len) {
    auto* s = static_cast<state*>(self);
    // An element keeps its own character data only: copying it into every ancestor would cost
    // memory in proportion to the nesting times the text.
    if (!s->open.empty()) s->open.back().text.append(text, static_cast<std::size_t>(len));
  }

  void start(const XML_Char* qualified, const XML_Char** atts) {
    auto [ns, name] = splitName(qualified);
    if (!inStream) {
      inStream = true;
      events.push_back({StreamEvent::Kind::header, Element{ns, name, {}, {}, {}}});
      return;
    }
    Element e{std::move(ns), std::move(name), {}, {}, {}};
    for (int i = 0; atts[i]; i += 2) {
      if (std::string_view(atts[i]).find(' ') == std::string_view::npos) {
        e.attrs.emplace_back(atts[i], atts[i + 1]);
      }
    }
    if (open.size() >= maxDepth) {
      // Stanzas nest a few levels; a tree this deep is an attack on the stack.
      tooDeep = true;
      XML_StopParser(parser.get(), XML_FALSE);
      return;
    }
    if (open.empty() && !isWholeElement(e.ns, e.name)) {
      ++transparent;
      events.push_back({StreamEvent::Kind::unexpected, std::move(e)});
      return;
    }
    open.push_back(std::move(e));
  }

  void end() {
    if (!open.empty()) {
      Element done = std::move(open.back());
      open.pop_back();
      if (open.empty()) {
        events.push_back({StreamEvent::Kind::element, std::move(done)});
      } else {
        open.back().children.push_back(std::move(done));
      }
    } else if (transparent > 0) {
      --transparent;
    } else {
      events.push_back({StreamEvent::Kind::end, {}});
    }
  }

  os::Error syntaxError(std::string_view what) const {
    return os::Error("XML syntax error on line " +
                         std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                         std::string(what),
                     os::Error::Kind::closed);
  }
};

StreamParser::StreamParser() : state_(std::make_unique<state>()) {
  XML_Parser p = state_->parser.get();
  XML_SetUserData(p, state_.get());
  XML_SetElementHandler(p, state::onStart, state::onEnd);
  XML_SetCharacterDataHandler(p, state::onText);
}

StreamParser::~StreamParser() = default;

std::expected<void, os::Error> StreamParser::feed(std::string_view bytes) {
  XML_Parser p = state_->parser.get();
  if (XML_Parse(p, bytes.data(), static_cast<int>(bytes.size()), XML_FALSE) != XML_STATUS_OK) {
    if (state_->tooDeep) return std::unexpected(state_->syntaxError("elements nested too deep"));
    return std::unexpected(state_->syntaxError(XML_ErrorString(XML_GetErrorCode(p))));
  }
  return {};
}

os::Error StreamParser::endOfInput() { return state_->syntaxError("unexpected EOF"); }

std::optional<StreamEvent> StreamParser::next() {
  if (state_->events.empty()) return std::nullopt;
  StreamEvent event = std::move(state_->events.front());
  state_->events.pop_front();
  return event;
}

}  // namespace xmpp
