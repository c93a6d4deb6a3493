// expat, with namespace processing, turned into top-level elements.

#include "xmpp/stream.h"

#include <expat.h>

#include <algorithm>
#include <utility>

namespace xmpp {
namespace {

struct parserDeleter {
  void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};

// expat takes at most this much per call, so that the bounds are checked between pieces: expat
// 2.5 rescans an unfinished token from its start on every call (CVE-2023-52425), and the byte
// bound stops that after a few dozen rescans instead of thousands.
constexpr std::size_t maxPiece = 64 * 1024;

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

// The declarations of a DTD that RFC 6120 §11.1 forbids. Inside the stream's root element
// expat sees one only as an invalid token, and refuses it at the letter after "<!".
constexpr std::pair<std::string_view, std::string_view> declarations[] = {
    {"<!DOCTYPE", "a document type declaration"},  // the longest first
    {"<!ENTITY", "an entity declaration"},
};

// The declaration that `bytes` open with; empty for none.
std::string_view declarationAt(std::string_view bytes) {
  for (auto [keyword, what] : declarations) {
    if (bytes.starts_with(keyword)) return what;
  }
  return {};
}

// How many bytes at the end of `bytes` begin a declaration ("<", "<!", "<!E", ... "<!ENTITY").
// They wait for the next piece, so that expat refuses "<!E" where the rest is in sight: whether
// it is "<!ENTITY" or "<!ELEMENT" must not depend on where a read ended.
std::size_t declarationTail(std::string_view bytes) {
  constexpr std::size_t longest = declarations[0].first.size();
  for (std::size_t n = std::min(bytes.size(), longest); n > 0; --n) {
    std::string_view tail = bytes.substr(bytes.size() - n);
    for (auto [keyword, what] : declarations) {
      if (keyword.starts_with(tail)) return n;
    }
  }
  return 0;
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
  bool inStream = false;
  std::size_t transparent = 0;  // open elements reported as unexpected, read through
  std::vector<Element> open;   // the element being built, outermost first
  std::deque<StreamEvent> events;

  // The top-level item being read, an element or an unknown wrapper with all it holds: the
  // byte its count starts at (the end of what came before it at the top level), the bytes it
  // holds and its elements.
  XML_Index boundary = 0;
  std::size_t held = 0;
  std::size_t elements = 0;

  XML_Index pieceStart = 0;  // bytes given to expat before the current piece
  std::string_view piece;    // the bytes expat is parsing
  std::string carried;       // the end of the last feed, which the next one completes

  std::optional<os::Error> failure;  // once set, every feed fails with it
  std::string_view condition;        // the stream error the failure calls for, if any

  static void onStart(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<state*>(self)->start(name, atts);
  }
  static void onEnd(void* self, const XML_Char*) { static_cast<state*>(self)->end(); }
  static void onText(void* self, const XML_Char* text, int len) {
    static_cast<state*>(self)->characters(text, static_cast<std::size_t>(len));
  }
  // RFC 6120 §11.1: no DTD, no processing instruction, no entity declaration. The parser stops
  // at the start of a doctype, before anything of its internal subset is declared.
  static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<state*>(self)->refuse("a document type declaration");
  }
  static void onInstruction(void* self, const XML_Char*, const XML_Char*) {
    static_cast<state*>(self)->refuse("a processing instruction");
  }
  static void onEntity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<state*>(self)->refuse("an entity declaration");
  }

  void fail(os::Error error, std::string_view streamCondition = {}) {
    if (failure) return;
    failure = std::move(error);
    condition = streamCondition;
  }

  // "xmpp: CONDITION: TEXT", the stream error the client then sends for it.
  void fail(std::string_view streamCondition, std::string_view text) {
    fail(os::Error("xmpp: " + std::string(streamCondition) + ": " + std::string(text),
                   os::Error::Kind::closed),
         streamCondition);
  }

  // Fails and stops expat: from a handler, it reports nothing more; between pieces, it takes
  // no more.
  template <typename... Args>
  void halt(Args&&... args) {
    fail(std::forward<Args>(args)...);
    XML_StopParser(parser.get(), XML_FALSE);
  }

  void refuse(std::string_view what) {
    halt("restricted-xml", "the server sent " + std::string(what));
  }

  static std::string passed(std::string_view what, std::size_t bound, std::string_view unit) {
    return std::string(what) + " from the server passed " + std::to_string(bound) + " " +
           std::string(unit);
  }

  // The end of the current event's bytes; an empty-element tag's end event has none of its
  // own and is reported at the end of the tag.
  XML_Index eventEnd() const {
    return XML_GetCurrentByteIndex(parser.get()) + XML_GetCurrentByteCount(parser.get());
  }

  // False, and failed, when a stanza of `bytes` is past the byte bound.
  bool withinBytes(std::size_t bytes) {
    if (bytes <= maxStanzaBytes) return true;
    halt("policy-violation", passed("a stanza", maxStanzaBytes, "bytes"));
    return false;
  }

  // The bytes from the boundary up to `upTo` on the wire.
  bool wireWithin(XML_Index upTo) { return withinBytes(static_cast<std::size_t>(upTo - boundary)); }

  bool hold(std::size_t bytes) { return withinBytes(held += bytes); }

  // Ends what ends at `upTo`: a top-level item, after which the next one counts from there;
  // within an unknown wrapper, only a part of the item that holds it.
  bool closeTopLevel(XML_Index upTo) {
    if (!wireWithin(upTo)) return false;
    if (transparent > 0) return true;
    boundary = upTo;
    held = 0;
    elements = 0;
    return true;
  }

  void start(const XML_Char* qualified, const XML_Char** atts) {
    if (failure) return;
    auto [ns, name] = splitName(qualified);
    if (ns.size() > maxNamespaceBytes) {
      return halt("policy-violation", passed("a namespace name", maxNamespaceBytes, "bytes"));
    }
    XML_Index tagEnd = eventEnd();
    if (!wireWithin(tagEnd)) return;
    Element e{std::move(ns), std::move(name), {}, {}, {}};
    std::size_t size = e.ns.size() + e.name.size();
    for (int i = 0; atts[i]; i += 2) {
      if (std::string_view(atts[i]).find(' ') == std::string_view::npos) {
        e.attrs.emplace_back(atts[i], atts[i + 1]);
        size += e.attrs.back().first.size() + e.attrs.back().second.size();
      }
    }
    if (!inStream) {
      inStream = true;
      events.push_back({StreamEvent::Kind::header, std::move(e)});
      closeTopLevel(tagEnd);
      return;
    }
    // Stanzas nest a few levels; a tree this deep is an attack on the stack, and expat holds
    // every open tag, those read through too.
    if (transparent + open.size() >= maxStanzaDepth) {
      return halt("policy-violation", passed("a stanza", maxStanzaDepth, "levels of nesting"));
    }
    if (++elements > maxStanzaElements) {
      return halt("policy-violation", passed("a stanza", maxStanzaElements, "elements"));
    }
    if (!hold(size)) return;
    if (open.empty() && !isWholeElement(e.ns, e.name)) {
      ++transparent;
      events.push_back({StreamEvent::Kind::unexpected, std::move(e)});
      return;
    }
    open.push_back(std::move(e));
  }

  void end() {
    if (failure) return;
    if (!open.empty()) {
      Element done = std::move(open.back());
      open.pop_back();
      if (!open.empty()) {
        open.back().children.push_back(std::move(done));
      } else if (closeTopLevel(eventEnd())) {
        events.push_back({StreamEvent::Kind::element, std::move(done)});
      }
    } else if (transparent > 0) {
      --transparent;
      closeTopLevel(eventEnd());
    } else {
      events.push_back({StreamEvent::Kind::end, {}});
    }
  }

  void characters(const XML_Char* text, std::size_t len) {
    if (failure) return;
    // Text between stanzas, whitespace keep-alives above all, is dropped; outside an unknown
    // wrapper it counts for none.
    if (open.empty()) {
      closeTopLevel(eventEnd());
      return;
    }
    // An element keeps its own character data only: copying it into every ancestor would cost
    // memory in proportion to the nesting times the text.
    if (hold(len)) open.back().text.append(text, len);
  }

  os::Error syntaxError(std::string_view what) const {
    return os::Error("XML syntax error on line " +
                         std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                         std::string(what),
                     os::Error::Kind::closed);
  }

  // The failure of the piece expat just refused: a DTD declaration where expat found only an
  // invalid token, otherwise a syntax error. Before the stream's root element expat points at
  // the "<" of "<!", inside it at the letter after.
  void parseFailed() {
    XML_Parser p = parser.get();
    std::string_view what;
    if (auto [bytes, at] = failedInput(); at <= bytes.size()) {
      what = declarationAt(bytes.substr(at));
      if (what.empty() && at >= 2) what = declarationAt(bytes.substr(at - 2));
    }
    if (!what.empty()) return refuse(what);
    fail(syntaxError(XML_ErrorString(XML_GetErrorCode(p))));
  }

  // The input around the failure, and the failure's offset in it (past its end when unknown).
  // Before the root element expat refuses a declaration's name only at the byte after it, maybe
  // a read later than its "<!": expat's own buffer still holds those bytes (XML_CONTEXT_BYTES).
  std::pair<std::string_view, std::size_t> failedInput() const {
    int offset = 0, size = 0;
    if (const char* held = XML_GetInputContext(parser.get(), &offset, &size);
        held && offset >= 0 && offset <= size) {
      return {{held, static_cast<std::size_t>(size)}, static_cast<std::size_t>(offset)};
    }
    XML_Index at = XML_GetCurrentByteIndex(parser.get()) - pieceStart;
    return {piece, at >= 0 ? static_cast<std::size_t>(at) : piece.size() + 1};
  }
};

StreamParser::StreamParser() : state_(std::make_unique<state>()) {
  XML_Parser p = state_->parser.get();
  XML_SetUserData(p, state_.get());
  XML_SetElementHandler(p, state::onStart, state::onEnd);
  XML_SetCharacterDataHandler(p, state::onText);
  XML_SetStartDoctypeDeclHandler(p, state::onDoctype);
  XML_SetProcessingInstructionHandler(p, state::onInstruction);
  XML_SetEntityDeclHandler(p, state::onEntity);
}

StreamParser::~StreamParser() = default;

std::expected<void, os::Error> StreamParser::feed(std::string_view bytes) {
  state& s = *state_;
  std::string joined;
  if (!s.carried.empty()) {
    joined = std::exchange(s.carried, {}) + std::string(bytes);
    bytes = joined;
  }
  while (!s.failure && !bytes.empty()) {
    s.piece = bytes.substr(0, maxPiece);
    s.piece.remove_suffix(declarationTail(s.piece));
    if (s.piece.empty()) {
      s.carried = bytes;  // a few bytes, all of them the start of a declaration
      break;
    }
    bytes.remove_prefix(s.piece.size());
    if (XML_Parse(s.parser.get(), s.piece.data(), static_cast<int>(s.piece.size()), XML_FALSE) !=
        XML_STATUS_OK) {
      if (!s.failure) s.parseFailed();
      break;
    }
    s.pieceStart += static_cast<XML_Index>(s.piece.size());
    // A start tag or an attribute value still unfinished counts as well.
    s.wireWithin(s.pieceStart);
  }
  if (s.failure) return std::unexpected(*s.failure);
  return {};
}

std::string_view StreamParser::failureCondition() const { return state_->condition; }

os::Error StreamParser::endOfInput() { return state_->syntaxError("unexpected EOF"); }

std::optional<StreamEvent> StreamParser::next() {
  if (state_->events.empty()) return std::nullopt;
  StreamEvent event = std::move(state_->events.front());
  state_->events.pop_front();
  return event;
}

}  // namespace xmpp
