#pragma once
// Diagnostic lines on standard output: values joined by one space, a line feed at the end,
// the whole line written with one write(2) so that lines of concurrent tasks never interleave.
//
// Rendering: text as is, integers in decimal, an error as its text, a list as its elements
// inside "[...]". A record type gets its rendering from an AppendTo overload in its own
// namespace, found by argument-dependent lookup.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.h"

namespace os {

void AppendTo(std::string& out, std::string_view text);
void AppendTo(std::string& out, const Error& error);
// A missing error, where one is printed, is "<nil>".
void AppendTo(std::string& out, const std::optional<Error>& error);

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void AppendTo(std::string& out, I value) {
  out += std::to_string(value);
}

template <class T>
void AppendTo(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    AppendTo(out, list[i]);
  }
  out += ']';
}

// Writes bytes to standard output with as few write(2) calls as the kernel allows (one for
// any line below the pipe's buffer size), whole even beside other threads' writes. Errors are
// ignored: there is nowhere to report them. Any thread.
void WriteOut(std::string_view bytes);

// The same for standard error: the usage text, option errors, notices, the debug trace and
// the database client's own lines.
void WriteErr(std::string_view bytes);

template <class... T>
std::string Render(const T&... values) {
  std::string line;
  bool first = true;
  ((first ? void(first = false) : void(line += ' '), AppendTo(line, values)), ...);
  return line;
}

// Any thread.
template <class... T>
void Diag(const T&... values) {
  std::string line = Render(values...);
  line += '\n';
  WriteOut(line);
}

}  // namespace os
