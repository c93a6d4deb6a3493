#pragma once
// Who may give the robot commands. With federation anyone on any server can write to it, and
// `uname` or five `wait`s are work done for whoever asks: TALLYBIRD_COMMANDS_FROM keeps the
// commands to the accounts and domains it names.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// The accounts and domains on a list: an entry "local@domain" lets in that account, "@domain"
// every address of that domain; both compare without ASCII case, as SameAccount does.
class senderList {
 public:
  // Entries separated by commas and white space (space, tab, line feed, carriage return), any
  // number of them together. The error is the line to print, naming the first bad entry; a list
  // of separators only names nobody and is an error too.
  static std::expected<senderList, std::string> Parse(std::string_view text);

  // Whether the sender `address` (a full or a bare address) is on the list: its bare address is
  // an account entry, or its domain part a domain entry. Any thread.
  bool allows(std::string_view address) const;

 private:
  std::set<std::string, std::less<>> accounts_;  // AccountKey of each account entry
  std::set<std::string, std::less<>> domains_;   // lower-case domains
};

// TALLYBIRD_COMMANDS_FROM as a list; nullopt when unset or empty, when commands come from any
// chat user. The error is the line to print. Main thread, before any other thread starts.
std::expected<std::optional<senderList>, std::string> commandSendersSetting();

// What the reader asks of every request: whether its sender may give commands. A refused one
// is named in one line, the first time it is refused, but in one line a minute at most for all
// senders together; requests of senders not named yet that are refused while the minute's line
// is spent are counted, the count told in the next line, and each such sender is named the next
// time it is refused after that minute. The reader only.
class senderGate {
 public:
  using instant = std::chrono::steady_clock::time_point;
  using clock = std::function<instant()>;
  static constexpr std::chrono::minutes lineEvery{1};
  // Senders named are remembered up to this many, the oldest forgotten first: at one line a
  // minute a flood of new senders reaches it after 17 hours, then the oldest can be named again.
  static constexpr std::size_t namedBound = 1024;

  // Lets in everyone when `allowed` is nullopt.
  explicit senderGate(std::optional<senderList> allowed,
                      clock now = [] { return std::chrono::steady_clock::now(); });

  // Whether a request from `remote` goes on to the workers; when not, maybe prints its line.
  bool admits(std::string_view remote);

  // How many refused senders are remembered.
  std::size_t named() const { return named_.size(); }

 private:
  using nameSet = std::set<std::string, std::less<>>;

  void refuse(std::string_view remote);

  std::optional<senderList> allowed_;
  clock now_;
  nameSet named_;
  std::deque<nameSet::iterator> namedOrder_;  // named_ in the order they were named
  std::optional<instant> lastLine_;
  std::size_t untold_ = 0;  // requests of senders not named, refused since the last line
};
