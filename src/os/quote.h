#pragma once

#include <string>
#include <string_view>

namespace os {

// `text` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v by name, other
// control bytes, DEL and bytes that are not well-formed UTF-8 as \xhh; a non-ASCII character
// that is not printable (general category Z or C: C1 controls, format characters, other spaces,
// private use, unassigned) as \uhhhh, or \Uhhhhhhhh above U+FFFF; printable ones as they are.
std::string Quote(std::string_view text);

}  // namespace os
