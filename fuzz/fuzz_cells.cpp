// Bytes made into one typed result cell, then its text: numbers read back to the same value
// (floats at their own precision), bytes unchanged, temporal values in their fixed layout.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "events_alerter/cells.h"

namespace {

using events_alerter::Cell;
using events_alerter::Temporal;

// Reads a T from the front of the input and moves `data` and `size` past it, so successive calls
// read successive fields. A short input is not an error: bytes that are missing stay zero, so
// three bytes left fill the first three of a uint32_t, and an empty input gives 0.
template <class T>
T take(const std::uint8_t*& data, std::size_t& size) {
  T value{};
  std::size_t n = size < sizeof value ? size : sizeof value;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

bool isDigits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "-", digits, at most one ".", digits, then "e+NN" or "e-NN" at most once.
bool looksNumeric(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  // Without an 'e', find gives npos and substr takes the whole text as the mantissa.
  std::size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  // A point needs a digit on both sides: "0.5" passes, ".5" and "5." do not.
  if (mantissa.empty() || mantissa.front() == '.' || mantissa.back() == '.') return false;
  if (mantissa.find('.') != mantissa.rfind('.')) return false;
  for (char c : mantissa) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  if (e == s.npos) return true;
  std::string_view exponent = s.substr(e + 1);
  // A sign and at least two digits are required, so "1e+06" passes while "1e6" and "1e+6" are
  // refused.
  return exponent.size() >= 3 && (exponent[0] == '+' || exponent[0] == '-') &&
         isDigits(exponent, 1, exponent.size() - 1);
}

template <class F>
void checkFloat(F value, const std::string& text) {
  // NaN is compared by spelling alone: the input can carry any sign and payload bits, which the
  // text does not hold, so the bitwise comparison below would fail.
  if (std::isnan(value)) {
    if (text != "NaN") std::abort();
    return;
  }
  if (std::isinf(value)) {
    if (text != (value > 0 ? "+Inf" : "-Inf")) std::abort();
    return;
  }
  if (!looksNumeric(text)) std::abort();
  char* end = nullptr;
  errno = 0;
  F back;
  // strtof rounds the text once, straight to float; going through double could round twice and
  // miss the last bit.
  if constexpr (sizeof(F) == sizeof(float)) {
    back = std::strtof(text.c_str(), &end);
  } else {
    back = std::strtod(text.c_str(), &end);
  }
  // Bit for bit, so that -0 stays -0; a subnormal may set ERANGE and still read back exactly.
  if (end != text.c_str() + text.size() || std::memcmp(&back, &value, sizeof value) != 0) {
    std::abort();
  }
}

// Walks the text from left to right with `at`, which both lambdas advance, so the calls must
// follow the order of the layout. Each way out requires `at` to be at the end, so trailing
// characters abort.
void checkTemporal(const Temporal& t, const std::string& text) {
  std::string_view s = text;
  std::size_t at = 0;
  // Takes the whole run of digits, at least `minDigits` of them: March must be "03", while an hour
  // of 838 or a year of 12345 may be wider.
  auto number = [&](std::size_t minDigits) {
    std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at - start < minDigits) std::abort();
    return std::strtoull(std::string(s.substr(start, at - start)).c_str(), nullptr, 10);
  };
  auto expect = [&](char c) {
    if (at >= s.size() || s[at] != c) std::abort();
    ++at;
  };
  if (t.kind != Temporal::Kind::time) {
    if (number(4) != t.year) std::abort();
    expect('-');
    if (number(2) != t.month) std::abort();
    expect('-');
    if (number(2) != t.day) std::abort();
    if (t.kind == Temporal::Kind::date) {
      if (at != s.size()) std::abort();
      return;
    }
    expect(' ');
  } else if (t.negative) {
    expect('-');
  }
  if (number(2) != t.hour) std::abort();
  expect(':');
  if (number(2) != t.minute) std::abort();
  expect(':');
  if (number(2) != t.second) std::abort();
  // With 0 decimals or more than 6 no fraction is expected, and the text must end after the
  // seconds.
  if (t.decimals >= 1 && t.decimals <= 6) {
    expect('.');
    std::size_t start = at;
    number(t.decimals);
    // number() sets only a minimum, so the exact width is checked here.
    if (at - start != t.decimals) std::abort();
    // The shown digits are the leading ones of the six microsecond digits.
    char six[8];
    // The remainder keeps the value to six digits, which fit the buffer with their terminator. The
    // fraction is cut, not rounded: 1999999 leaves "999999", and two decimals must show "99".
    std::snprintf(six, sizeof six, "%06lu", t.microsecond % 1000000);
    if (s.substr(start, t.decimals) != std::string_view(six, t.decimals)) std::abort();
  }
  if (at != s.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t kind = *data++;
  --size;
  switch (kind % 7) {
    case 0:
      if (events_alerter::cellText(Cell{std::monostate{}}) != "Null") std::abort();
      break;
    case 1: {
      auto v = take<std::int64_t>(data, size);
      std::string text = events_alerter::cellText(Cell{v});
      errno = 0;
      char* end = nullptr;
      long long back = std::strtoll(text.c_str(), &end, 10);
      if (errno != 0 || *end != '\0' || back != v) std::abort();
      break;
    }
    case 2: {
      auto v = take<std::uint64_t>(data, size);
      std::string text = events_alerter::cellText(Cell{v});
      errno = 0;
      char* end = nullptr;
      unsigned long long back = std::strtoull(text.c_str(), &end, 10);
      // strtoull accepts a minus sign and negates, so "-1" would read back as the largest value
      // without an error; hence the separate check for the sign.
      if (errno != 0 || *end != '\0' || back != v || text.starts_with('-')) std::abort();
      break;
    }
    case 3: {
      std::string bytes(reinterpret_cast<const char*>(data), size);
      if (events_alerter::cellText(Cell{bytes}) != bytes) std::abort();
      break;
    }
    case 4: {
      Temporal t;
      std::uint8_t flags = take<std::uint8_t>(data, size);
      t.kind = static_cast<Temporal::Kind>(flags % 3);
      t.negative = t.kind == Temporal::Kind::time && (flags & 4);
      // Mostly values a server sends; with bit 3 any value the fields can hold.
      const bool any = flags & 8;
      // With `any` unset the remainder keeps the value below `range`: a range of 13 gives months 0
      // to 12, so zero months and days are tried too.
      auto field = [&](auto raw, unsigned long long range) {
        return any ? static_cast<unsigned long long>(raw) : raw % range;
      };
      t.year = static_cast<unsigned>(field(take<std::uint32_t>(data, size), 10000));
      t.month = static_cast<unsigned>(field(take<std::uint32_t>(data, size), 13));
      t.day = static_cast<unsigned>(field(take<std::uint32_t>(data, size), 32));
      // A time's hours run from 0 to 838, beyond one day; those of the other kinds stop at 23.
      t.hour = field(take<std::uint64_t>(data, size),
                     t.kind == Temporal::Kind::time ? 839 : 24);
      t.minute = static_cast<unsigned>(field(take<std::uint32_t>(data, size), 60));
      t.second = static_cast<unsigned>(field(take<std::uint32_t>(data, size), 60));
      t.microsecond = field(take<std::uint64_t>(data, size), 1000000);
      // Of the values 0 to 39 only 1 to 6 show a fraction; the others test that none is written.
      t.decimals = static_cast<unsigned>(field(take<std::uint32_t>(data, size), 40));
      checkTemporal(t, events_alerter::cellText(Cell{t}));
      break;
    }
    case 5: {
      auto v = take<float>(data, size);
      checkFloat(v, events_alerter::cellText(Cell{v}));
      break;
    }
    case 6: {
      auto v = take<double>(data, size);
      checkFloat(v, events_alerter::cellText(Cell{v}));
      break;
    }
  }
  return 0;
}
