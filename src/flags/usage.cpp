// The usage listing of the options, and the quoted form of texts shown in it and in errors.

#include <algorithm>

#include "flags/flags.h"

namespace flags {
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

// A default the listing leaves out: the zero-looking words, whatever the option's kind.
bool looksUnset(string_view text) { return text.empty() || text == "0" || text == "false"; }

}  // namespace

std::string Quote(string_view text) {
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

std::string Set::Listing() const {
  std::vector<const option*> sorted;
  for (const option& opt : options_) sorted.push_back(&opt);
  // std::string compares as unsigned char: byte order.
  std::sort(sorted.begin(), sorted.end(),
            [](const option* a, const option* b) { return a->name < b->name; });

  std::string out;
  for (const option* opt : sorted) {
    out += "  -";
    out += opt->name;
    if (opt->text != nullptr) out += " string";
    out += "\n    \t";
    out += opt->description;
    std::string shown;
    if (opt->listing == Default::shown) {
      if (opt->text != nullptr && !looksUnset(opt->textDefault)) shown = Quote(opt->textDefault);
      if (opt->onOff != nullptr && opt->onOffDefault) shown = "true";
    }
    if (!shown.empty()) out += " (default " + shown + ")";
    out += '\n';
  }
  return out;
}

}  // namespace flags
