#pragma once
// Result cells as the binary row format delivers them, and their text form. Pure: nothing
// here knows the client library, so the rules are tested with plain values.

#include <cstdint>
#include <string>
#include <variant>

namespace events_alerter {

// DATE, DATETIME, TIMESTAMP or TIME as its parts; `decimals` is the fraction digits the
// column declares (0 to 6; anything else shows no fraction).
struct Temporal {
  enum class Kind { date, dateTime, time };
  Kind kind = Kind::dateTime;
  bool negative = false;  // TIME only
  unsigned year = 0, month = 0, day = 0;
  unsigned long hour = 0;  // TIME: whole hours, days included (838 at most)
  unsigned minute = 0, second = 0;
  unsigned long microsecond = 0;
  unsigned decimals = 0;
};

// One cell: NULL (monostate), a signed or unsigned integer of any width, the raw bytes of a
// string-like column (text, blobs, ENUM, SET, JSON, DECIMAL, BIT), a temporal value, FLOAT
// or DOUBLE.
using Cell = std::variant<std::monostate, std::int64_t, std::uint64_t, std::string, Temporal,
                          float, double>;

// The cell's text: "Null" for NULL, integers in decimal, bytes unchanged, temporal values in
// their SQL layout, floats in their shortest form. Never fails; any thread.
std::string cellText(const Cell& cell);

// The shortest text that reads back as `value` at float precision: plain between 1e-4 and
// 1e6, exponent form ("1e+06", "1.5e-05") outside; "NaN", "+Inf", "-Inf". Any thread.
std::string floatText(float value);
// The same at double precision. Any thread.
std::string floatText(double value);

}  // namespace events_alerter
