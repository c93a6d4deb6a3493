/*
 * Parses a setting strictly, giving nullopt for anything but a number in range.
 */
#include "os/number.h"

#include <charconv>

namespace os {

std::optional<unsigned long long> WholeNumber(std::string_view text, unsigned long long low,
                                              unsigned long long high) {
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The `end` test refuses trailing characters, as in "12a"; `ec` catches overflow and a leading
  // sign or space.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

}  // namespace os
