// Base64 of RFC 4648 §4, as SASL carries its messages in XMPP (RFC 6120 §6.4.2).

#include "xmpp/base64.h"

#include <array>
#include <cstdint>

namespace xmpp {
namespace {

// Converts between raw bytes and padded base64 text, three bytes to four characters. Both
// directions share one alphabet: the encoder indexes it directly, the decoder goes through a
// reverse table built from it at compile time. Decoding is strict except for white space, and
// stops at the first bad byte with its offset.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by the character as unsigned char, since a plain char may be negative; -1 marks
// characters outside the alphabet, "=" included.
constexpr std::array<signed char, 256> base64Values = [] {
  std::array<signed char, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < base64Alphabet.size(); ++i) {
    table[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<signed char>(i);
  }
  return table;
}();

os::Error base64ErrorAt(std::size_t at) {
  return os::Error("invalid base64 at byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // The exact output length, rounded up to whole quads: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += base64Alphabet[(n >> 18) & 63];
    out += base64Alphabet[(n >> 12) & 63];
    out += base64Alphabet[(n >> 6) & 63];
    out += base64Alphabet[n & 63];
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    // Missing bytes count as zero bits: the single byte "M" (0x4D) gives indexes 19 and 16, so
    // "TQ==".
    std::uint32_t n = at(i) << 16;
    if (left == 2) n |= at(i + 1) << 8;
    out += base64Alphabet[(n >> 18) & 63];
    out += base64Alphabet[(n >> 12) & 63];
    out += left == 2 ? base64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, os::Error> Base64Decode(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && isSpace(text[first])) ++first;
  std::size_t last = text.size();
  while (last > first && isSpace(text[last - 1])) --last;
  // Handled ahead of the loop, which rejects "=" in a quad's first two places.
  if (text.substr(first, last - first) == "=") return std::string();

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::array<unsigned, 4> quad{};
  std::array<std::size_t, 4> where{};  // byte offset of each character of the quad
  std::size_t filled = 0;
  std::size_t pads = 0;
  bool ended = false;  // a padded quad ends the data
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isSpace(c)) continue;
    if (ended) return std::unexpected(base64ErrorAt(i));
    if (c == '=') {
      // One character carries 6 bits, too few for a byte, so padding can start only at the third
      // place.
      if (filled < 2) return std::unexpected(base64ErrorAt(i));
      quad[filled] = 0;
      ++pads;
    } else {
      signed char value = base64Values[static_cast<unsigned char>(c)];
      // Data after padding within a quad fails too: "TQ=a" at byte 3.
      if (value < 0 || pads > 0) return std::unexpected(base64ErrorAt(i));
      quad[filled] = static_cast<unsigned>(value);
    }
    where[filled++] = i;
    if (filled < 4) continue;
    // Bits beyond the data must be zero, so that each byte string has one encoding.
    if (pads == 2 && (quad[1] & 0x0F) != 0) return std::unexpected(base64ErrorAt(where[1]));
    // "TWE=" passes (E is 4), "TWF=" fails at byte 2 (F is 5).
    if (pads == 1 && (quad[2] & 0x03) != 0) return std::unexpected(base64ErrorAt(where[2]));
    std::uint32_t n = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
    out += static_cast<char>(n >> 16);
    if (pads < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pads < 1) out += static_cast<char>(n & 0xFF);
    ended = pads > 0;
    filled = 0;
  }
  // A cut-off quad is reported at the end of the text: "TWE" at byte 3.
  if (filled != 0) return std::unexpected(base64ErrorAt(text.size()));
  return out;
}

}  // namespace xmpp
