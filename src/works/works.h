#pragma once
// The built-in commands a chat user can run, and the table that names them.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "os/error.h"

namespace works {

// A command's result: its text, or an error whose text becomes the answer.
using Result = std::expected<std::string, os::Error>;
using Handler = std::function<Result(std::span<const std::string> param)>;

// One entry of the table: the handler, and whether it answers at once from memory (it never
// sleeps, starts a process or waits for anything), so that running it costs less than
// handing it to another thread. Any thread may call the handler, several at once.
struct Command {
  Handler run;
  bool answersAtOnce = false;
};
using Table = std::map<std::string, Command, std::less<>>;

inline constexpr std::chrono::milliseconds DefaultWait = std::chrono::seconds(10);

// A new table: "uname", "wait", "echo", matched exactly; only "echo" answers at once.
// `waitFor` is how long "wait" sleeps.
Table Works(std::chrono::milliseconds waitFor = DefaultWait);

// Runs the system's uname found through $PATH with `param` as its arguments; returns its
// standard output, or "exit status N", "signal: ...", or the not-found error.
Result Uname(std::span<const std::string> param);

// Sleeps `waitFor` whatever the arguments, then answers "worker sleep 10s".
Result Wait(std::span<const std::string> param, std::chrono::milliseconds waitFor = DefaultWait);

// Every argument followed by one space: "a", "b" give "a b ".
Result Echo(std::span<const std::string> param);

}  // namespace works
