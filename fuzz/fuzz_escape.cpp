// Arbitrary bytes through Escape: the result is valid UTF-8 and, inside an element and inside
// a quoted attribute, well-formed XML whose parsed text is the input with each invalid byte or
// non-XML character turned into U+FFFD (so valid XML text comes back unchanged).

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xmpp/stanza.h"

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes the well-formed sequence at s[i] by value arithmetic: it is one when re-encoding
// the value gives back exactly the bytes read (no overlong form, no surrogate, <= U+10FFFF).
bool decode(std::string_view s, std::size_t i, char32_t& c, std::size_t& length) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    c = b;
    length = 1;
    return true;
  }
  if (b >= 0xF8 || (b & 0xC0) == 0x80) return false;
  length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  if (i + length > s.size()) return false;
  c = b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return false;
    c = c << 6 | (cont & 0x3F);
  }
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  std::string again;
  appendUtf8(again, c);
  return again == s.substr(i, length);
}

// XML 1.0 Char: #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF].
bool isXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// What a reader of the escaped text must get back.
std::string expectedText(std::string_view input, bool& clean) {
  std::string out;
  clean = true;
  for (std::size_t i = 0; i < input.size();) {
    char32_t c;
    std::size_t length;
    if (!decode(input, i, c, length)) {
      out += replacement;
      clean = false;
      ++i;
    } else if (!isXmlChar(c)) {
      out += replacement;
      clean = false;
      i += length;
    } else {
      out.append(input, i, length);
      i += length;
    }
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t length;
    if (!decode(s, i, c, length)) return false;
    i += length;
  }
  return true;
}

struct Parsed {
  std::string text;
  std::string attribute;
  bool ok = false;
};

Parsed parseXml(const std::string& document) {
  Parsed parsed;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &parsed);
  XML_SetElementHandler(
      p,
      [](void* self, const XML_Char*, const XML_Char** atts) {
        for (int i = 0; atts[i]; i += 2) static_cast<Parsed*>(self)->attribute = atts[i + 1];
      },
      [](void*, const XML_Char*) {});
  XML_SetCharacterDataHandler(p, [](void* self, const XML_Char* s, int len) {
    static_cast<Parsed*>(self)->text.append(s, static_cast<std::size_t>(len));
  });
  parsed.ok = XML_Parse(p, document.data(), static_cast<int>(document.size()), XML_TRUE) ==
              XML_STATUS_OK;
  XML_ParserFree(p);
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string escaped = xmpp::Escape(input);
  if (!validUtf8(escaped)) std::abort();

  bool clean;
  std::string want = expectedText(input, clean);

  Parsed asText = parseXml("<a>" + escaped + "</a>");
  if (!asText.ok || asText.text != want) std::abort();
  // Attribute values are normalised (literal tab, LF, CR become spaces); references are not.
  Parsed asAttribute = parseXml("<a b='" + escaped + "'/>");
  if (!asAttribute.ok || asAttribute.attribute != want) std::abort();
  Parsed asDoubleQuoted = parseXml("<a b=\"" + escaped + "\"/>");
  if (!asDoubleQuoted.ok || asDoubleQuoted.attribute != want) std::abort();
  if (clean && asText.text != input) std::abort();

  // AppendEscaped is Escape after what is already there.
  std::string appended = "<x>";
  xmpp::AppendEscaped(appended, input);
  if (appended != "<x>" + escaped) std::abort();
  return 0;
}
