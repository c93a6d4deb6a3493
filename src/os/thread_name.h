#pragma once
// Names for the flows of control, where they start: a debugger, `top -H` and a sanitizer's
// report say which thread is which, and a contract such as "the reader only" can be asserted.

#include <string_view>

namespace os {

// Names the calling thread (at most 15 bytes, as the kernel keeps them).
void NameThread(std::string_view name);

// Whether the calling thread was named `name`; for assertions.
bool OnThread(std::string_view name);

}  // namespace os
