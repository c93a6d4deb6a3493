// Texts in double quotes with backslash escapes, for diagnostic dumps and error lines.

#include "os/quote.h"

namespace os {
namespace {

using std::string_view;

constexpr char hexDigits[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at the start of `s` (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8Length(string_view s) {
  auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto within = [&](std::size_t i, unsigned lo, unsigned hi) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return within(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    return within(1, lo, hi) && within(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    return within(1, lo, hi) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void appendHex(std::string& out, string_view prefix, unsigned value) {
  out += prefix;
  out += hexDigits[(value >> 4) & 0xF];
  out += hexDigits[value & 0xF];
}

}  // namespace

std::string quote(string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    std::size_t length = utf8Length(text);
    unsigned char c = static_cast<unsigned char>(text.front());
    if (length == 0) {
      appendHex(out, "\\x", c);
      length = 1;
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F) {
      appendHex(out, "\\u00", static_cast<unsigned char>(text[1]));  // C1 control U+0080..U+009F
    } else if (length > 1) {
      out += text.substr(0, length);
    } else {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHex(out, "\\x", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    text.remove_prefix(length);
  }
  out += '"';
  return out;
}

}  // namespace os
