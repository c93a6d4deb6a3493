/*
 * Turns one typed database cell into text. cellText picks a formatter by the type the cell holds:
 * temporal values are assembled from zero-padded parts, and floating-point values go through one
 * template that keeps float and double apart. No state is shared between calls.
 */
#include "events_alerter/cells.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace events_alerter {
namespace {

// Merges several lambdas into one callable, so that std::visit selects among them by the type
// held.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

void appendNumber(std::string& out, unsigned long value, int width) {
  // Room for the 20 digits of the largest 64-bit value. The width is only a minimum, so an hour of
  // 838 keeps its three digits.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*lu", width, value);
  out.append(buf, static_cast<std::size_t>(n));
}

// The fraction shows the declared number of digits of the microseconds; a column without
// a fixed number of decimals (the server's 31 for "not fixed") shows none.
void appendFraction(std::string& out, unsigned long microsecond, unsigned decimals) {
  if (decimals < 1 || decimals > 6) return;
  char buf[8];
  // The remainder keeps the text at six digits, which fits the buffer. Digits are cut, not
  // rounded: 1999 microseconds at 3 decimals show ".001".
  std::snprintf(buf, sizeof buf, "%06lu", microsecond % 1000000);
  out += '.';
  out.append(buf, decimals);
}

std::string temporalText(const Temporal& t) {
  std::string out;
  if (t.kind != Temporal::Kind::time) {
    appendNumber(out, t.year, 4);
    out += '-';
    appendNumber(out, t.month, 2);
    out += '-';
    appendNumber(out, t.day, 2);
    if (t.kind == Temporal::Kind::date) return out;
    out += ' ';
  } else if (t.negative) {
    // Only a TIME value gets here, so the sign never lands before a date.
    out += '-';
  }
  appendNumber(out, t.hour, 2);
  out += ':';
  appendNumber(out, t.minute, 2);
  out += ':';
  appendNumber(out, t.second, 2);
  appendFraction(out, t.microsecond, t.decimals);
  return out;
}

// std::to_chars gives the shortest round-trip digits in scientific form ("1.5e-05"). That
// form stays for exponents below -4 or from 6 on (printf's %g rule at precision 6); other
// values are written out plain.
template <class F>
std::string shortestText(F value) {
  // NaN and infinities leave first, because their to_chars text has no exponent for the code below
  // to find.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest digits depend on the type: 0.1f gives "1e-01", but widened to double it would
  // need many more digits.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = sci.find('e');
  // atoi accepts the plus sign in "+05", which std::from_chars would reject; the copy supplies the
  // terminating null.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(sci);

  std::string_view mantissa = sci.substr(0, e);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exp < 0) {
    out += "0.";
    // 0.00015 arrives as "1.5e-04": three zeros, then "15", give "0.00015".
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // Digits before the decimal point: 1200 is "1.2e+03", so whole is 4 and "12" gains two zeros;
  // 12.5 is "1.25e+01", so "125" splits after two digits.
  auto whole = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
  return out;
}

}  // namespace

std::string floatText(float value) { return shortestText(value); }
std::string floatText(double value) { return shortestText(value); }

std::string cellText(const Cell& cell) {
  return std::visit(overloaded{
                        [](std::monostate) { return std::string("Null"); },
                        [](std::int64_t v) { return std::to_string(v); },
                        [](std::uint64_t v) { return std::to_string(v); },
                        [](const std::string& v) { return v; },
                        [](const Temporal& v) { return temporalText(v); },
                        [](float v) { return floatText(v); },
                        [](double v) { return floatText(v); },
                    },
                    cell);
}

}  // namespace events_alerter
