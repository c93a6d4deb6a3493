/*
 * Builds outgoing XMPP XML by joining fixed markup with caller text, without a document tree. Text
 * that may hold markup characters passes through AppendEscaped, which copies valid runs and
 * replaces the rest; SASL payloads go out as base64 instead. The builders return complete strings
 * and leave sending, and the order of the login steps, to the caller. Message also bounds its
 * size, and cuts after escaping because escaping can lengthen the text.
 */
#include "xmpp/stanza.h"

#include <algorithm>
#include <array>

#include "xmpp/base64.h"

namespace xmpp {

namespace {

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";  // U+FFFD

// What each ASCII byte becomes; empty for bytes that pass unchanged. Control characters other
// than tab, LF and CR are outside the XML 1.0 Char production.
constexpr std::array<std::string_view, 0x80> asciiReplacements = [] {
  std::array<std::string_view, 0x80> table{};
  // Fills the whole control range first; the lines below then overwrite tab, LF and CR, so their
  // order matters. Those three become references because a parser turns them into spaces when they
  // stand literally in an attribute value.
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = replacementChar;
  table['\t'] = "&#x9;";
  table['\n'] = "&#xA;";
  table['\r'] = "&#xD;";
  table['"'] = "&#34;";
  table['\''] = "&#39;";
  table['&'] = "&amp;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  return table;
}();

// Length of the well-formed UTF-8 sequence of 2 to 4 bytes at p (Unicode Table 3-7), or 0
// when none starts there: overlongs, encoded surrogates, values above U+10FFFF and truncated
// sequences all give 0.
std::size_t multiByteLength(const unsigned char* p, std::size_t left) {
  unsigned char c = p[0];
  std::size_t length;
  // Bounds for the second byte alone, narrowed below for four lead bytes. E0 80 would encode a
  // value under U+0800, ED A0 the surrogate U+D800, F0 80 a value under U+10000, and F4 90
  // U+110000. Later bytes always range over 80 to BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first, so p[1] and the bytes after it are read only when they exist.
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return length;
}

// U+FFFE and U+FFFF are well-formed UTF-8 but not XML characters.
bool isNonCharacter(const unsigned char* p) {
  return p[0] == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 16);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t plainFrom = 0;  // start of the bytes not yet copied, all passing unchanged
  std::size_t i = 0;
  // Flushes the pending plain run, adds the replacement and skips width input bytes. For "a&b" it
  // copies "a", adds "&amp;" and sets plainFrom to 2; the final append copies "b".
  auto replace = [&](std::size_t width, std::string_view with) {
    out.append(text, plainFrom, i - plainFrom);
    out += with;
    i += width;
    plainFrom = i;
  };
  while (i < size) {
    unsigned char c = bytes[i];
    if (c < 0x80) {
      if (asciiReplacements[c].empty()) {
        ++i;
      } else {
        replace(1, asciiReplacements[c]);
      }
      continue;
    }
    std::size_t length = multiByteLength(bytes + i, size - i);
    if (length == 0) {
      // Advancing a single byte lets the scan resume at once: E2 82 41 gives two U+FFFD and then
      // keeps the "A".
      replace(1, replacementChar);  // one U+FFFD for each byte that fits no character
    } else if (length == 3 && isNonCharacter(bytes + i)) {
      replace(3, replacementChar);
    } else {
      i += length;
    }
  }
  out.append(text, plainFrom, size - plainFrom);
}

std::string Escape(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

namespace {

// ` name='value'`, the value escaped.
void appendAttribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "='";
  AppendEscaped(out, value);
  out += '\'';
}

}  // namespace

// The stream element stays open, since the stanzas that follow are its children.
std::string StreamHeader(std::string_view domain) {
  std::string out = "<?xml version='1.0'?><stream:stream to='";
  AppendEscaped(out, domain);
  out +=
      "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'"
      " version='1.0'>";
  return out;
}

// The condition becomes an element name and is not escaped, so it must be a bare XML name. The
// text also closes the stream, so nothing may be sent after it.
std::string StreamError(std::string_view condition) {
  return "<stream:error><" + std::string(condition) +
         " xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>";
}

std::string StartTlsRequest() { return "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"; }

std::string AuthRequest(std::string_view mechanism,
                        std::optional<std::string_view> initialResponse) {
  std::string out = "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='";
  AppendEscaped(out, mechanism);
  if (!initialResponse) return out + "'/>";
  out += "'>";
  // "=" keeps an empty response distinct from none at all, which returned above as an empty
  // element.
  out += initialResponse->empty() ? "=" : Base64Encode(*initialResponse);
  return out + "</auth>";
}

std::string SaslResponse(std::string_view bytes) {
  if (bytes.empty()) return "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
  return "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + Base64Encode(bytes) +
         "</response>";
}

std::string BindRequest(std::string_view id) {
  std::string out = "<iq type='set' id='";
  AppendEscaped(out, id);
  return out + "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>";
}

std::string SessionRequest(std::string_view domain, std::string_view id) {
  std::string out = "<iq";
  appendAttribute(out, "to", domain);
  appendAttribute(out, "type", "set");
  appendAttribute(out, "id", id);
  return out + "><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>";
}

// Both texts are element content, but they use the same escaping as attribute values; the extra
// references for quotes are harmless there.
std::string InitialPresence(std::string_view show, std::string_view status) {
  std::string out = "<presence xml:lang='en'><show>";
  AppendEscaped(out, show);
  out += "</show><status>";
  AppendEscaped(out, status);
  return out + "</status></presence>";
}

std::string RoundTripRequest(std::string_view domain, std::string_view id) {
  std::string out = "<iq";
  appendAttribute(out, "type", "get");
  appendAttribute(out, "to", domain);
  appendAttribute(out, "id", id);
  return out + "><ping xmlns='urn:xmpp:ping'/></iq>";
}

std::string PingResult(std::string_view from, std::string_view id) {
  std::string out = "<iq";
  appendAttribute(out, "to", from);
  appendAttribute(out, "id", id);
  appendAttribute(out, "type", "result");
  return out + "/>";
}

std::string Message(std::string_view to, std::string_view type, std::string_view id,
                    std::string_view body) {
  constexpr std::string_view tail = "</body></message>";
  std::string out;
  // The 80 bytes cover the 66 bytes of fixed markup; escaping may still make the string grow.
  out.reserve(80 + to.size() + type.size() + id.size() + body.size());
  out += "<message to='";
  AppendEscaped(out, to);
  out += "' type='";
  AppendEscaped(out, type);
  out += "' id='";
  AppendEscaped(out, id);
  out += "' xml:lang='en'><body>";
  // Marks where the body begins, so that the cut below can never reach into the start tags.
  std::size_t bodyStart = out.size();
  AppendEscaped(out, body);
  // The closing tags are counted before they are appended. A stanza of exactly MaxMessageBytes is
  // left whole.
  if (out.size() + tail.size() > MaxMessageBytes) {
    // Cut the escaped body where the marker still fits: never inside a character's UTF-8
    // bytes, nor inside a reference ("&#xA;" and the like, at most 5 bytes, each from "&").
    std::size_t room = MaxMessageBytes - std::min(MaxMessageBytes, tail.size() + CutMarker.size());
    // With 17 bytes of closing tags and a 3-byte marker, room is 65536 - 20 = 65516. The next line
    // steps back while the first byte to be dropped is a continuation byte, so a character is kept
    // or dropped whole.
    std::size_t cut = std::max(bodyStart, std::min(room, out.size()));
    while (cut > bodyStart && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // Starts at cut - 1 because a reference beginning exactly at cut is dropped whole anyway.
    std::size_t amp = out.rfind('&', cut - 1);  // cut >= bodyStart > 0
    // Every "&" in the escaped body opens a reference, so a ";" at or after cut means the
    // reference is split. With "&amp;" starting at cut - 2 its ";" lies at cut + 2, and the cut
    // moves back to the "&"; with "&lt;" at cut - 4 the ";" lies at cut - 1 and the reference
    // stays.
    if (amp != std::string::npos && amp >= bodyStart && cut - amp < 5 &&
        out.find(';', amp) >= cut) {
      cut = amp;
    }
    out.resize(cut);
    out += CutMarker;
  }
  out += tail;
  return out;
}

}  // namespace xmpp
