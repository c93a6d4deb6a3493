#pragma once
// Whole writes to a descriptor and the first line of a small file. Any thread.

#include <expected>
#include <string>
#include <string_view>

namespace os {

// Writes all of `bytes` to `fd`, taking partial writes and EINTR in its stride; false, with
// errno telling why, when a write fails.
bool WriteAll(int fd, std::string_view bytes);

// The first line of the file at `path`, without its line end ("\n" or "\r\n"); the error is
// the errno of the open or the read. A read that fails (a directory, an I/O error) is an
// error, never an empty line.
std::expected<std::string, int> FirstLine(const std::string& path);

}  // namespace os
