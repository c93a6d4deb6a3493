#pragma once
// Child processes: search-path lookup and running a program with its standard output captured.
// No shell is ever involved.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "os/error.h"

namespace os {

// The first executable regular file called `name` in the absolute directories of $PATH;
// empty and relative entries are passed over. An unset or empty PATH finds nothing. Error text:
// exec: "NAME": executable file not found in $PATH
std::expected<std::string, Error> LookPath(std::string_view name);

// Runs `path` as `name` (its argv[0]) with `args`, standard input and standard error on
// /dev/null, no other descriptor open, the environment and working directory inherited, and
// waits for it to end.
// Returns its standard output, or "exit status N", "signal: DESCRIPTION", or
// "fork/exec PATH: REASON". Any thread.
std::expected<std::string, Error> RunCaptured(const std::string& path, std::string_view name,
                                              std::span<const std::string> args);

// The usual lower-case description of a signal ("killed", "segmentation fault").
std::string SignalText(int sig);

}  // namespace os
