#pragma once

#include <string>
#include <string_view>

namespace os {

// `text` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v by name, other
// control bytes, DEL and bytes that are not well-formed UTF-8 as \xhh, C1 controls as \u00hh;
// every other character, non-ASCII ones included, as it is.
std::string quote(std::string_view text);

}  // namespace os
