#pragma once
// Whole numbers from settings. Pure, any thread.

#include <optional>
#include <string_view>

namespace os {

// `text` as a whole number from `low` to `high`: decimal digits only, no sign, no space.
std::optional<unsigned long long> WholeNumber(std::string_view text, unsigned long long low,
                                              unsigned long long high);

}  // namespace os
