// Texts in double quotes with backslash escapes, for diagnostic dumps and error lines.

#include "os/quote.h"

#include <algorithm>
#include <iterator>

namespace os {
namespace {

using std::string_view;

constexpr char hexDigits[] = "0123456789abcdef";

struct Range {
  char32_t first, last;
};

constexpr Range printableRanges[] = {
#include "os/printable.inc"
};

// The binary search below needs each range to end before the next one starts.
constexpr bool sortedAndApart() {
  for (std::size_t i = 0; i < std::size(printableRanges); ++i) {
    if (printableRanges[i].first > printableRanges[i].last) return false;
    if (i > 0 && printableRanges[i - 1].last + 1 >= printableRanges[i].first) return false;
  }
  return true;
}
static_assert(sortedAndApart());

// Whether c is printable. Text mostly stays within one script, so `recent`, the last range
// that held a character, is tried before the search.
bool printable(char32_t c, Range& recent) {
  if (c >= recent.first && c <= recent.last) return true;
  // The first range whose last code point is at or above c is the only one that can hold it.
  const Range* range = std::lower_bound(std::begin(printableRanges), std::end(printableRanges),
                                        c, [](const Range& r, char32_t v) { return r.last < v; });
  if (range == std::end(printableRanges) || range->first > c) return false;
  recent = *range;
  return true;
}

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

// The code point of a well-formed sequence of `length` (2 to 4) bytes.
char32_t decode(string_view s, std::size_t length) {
  char32_t c = static_cast<unsigned char>(s[0]) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = c << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

// `prefix`, then the low `digits` hex digits of `value`.
void appendHex(std::string& out, string_view prefix, char32_t value, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += hexDigits[(value >> shift) & 0xF];
  }
}

}  // namespace

std::string Quote(string_view text) {
  std::string out = "\"";
  Range recent{1, 0};  // none yet
  while (!text.empty()) {
    std::size_t length = utf8Length(text);
    unsigned char c = static_cast<unsigned char>(text.front());
    if (length == 0) {
      appendHex(out, "\\x", c, 2);
      length = 1;
    } else if (length > 1) {
      char32_t point = decode(text, length);
      if (printable(point, recent)) {
        out += text.substr(0, length);
      } else if (point < 0x10000) {
        appendHex(out, "\\u", point, 4);
      } else {
        appendHex(out, "\\U", point, 8);
      }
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
            appendHex(out, "\\x", c, 2);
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
