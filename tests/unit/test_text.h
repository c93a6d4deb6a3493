#pragma once
// Readable failures for tests of texts and wire bytes: both sides shown, one on a line each,
// with line breaks, control characters and non-ASCII bytes made visible.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

// Bytes as a C string literal.
inline std::string escaped(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// For texts already rendered readably: shown as they are.
inline testing::AssertionResult sameText(const char*, const char*, const std::string& got,
                                         const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "got  " << got << "\nwant " << want;
}

// For raw bytes: shown escaped.
inline testing::AssertionResult sameBytes(const char*, const char*, std::string_view got,
                                          std::string_view want) {
  if (got == want) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "got  " << escaped(got) << "\nwant " << escaped(want);
}

#define EXPECT_TEXT(got, want) EXPECT_PRED_FORMAT2(sameText, got, want)
#define EXPECT_BYTES(got, want) EXPECT_PRED_FORMAT2(sameBytes, got, want)
