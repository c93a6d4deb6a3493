/*
 * Turns the setting's text into two sets of lower-case keys and checks each request's sender
 * against them. Parsing stops at the first bad entry, so a list comes out whole or not at all. The
 * gate passes a listed sender without touching its own state; refuse() names a refused one, counts
 * it or stays silent. The gate takes no lock, so its calls must not overlap.
 */
#include "senders.h"

#include <cstdlib>
#include <utility>

#include "os/diag.h"
#include "os/quote.h"
#include "xmpp/address.h"

namespace {

constexpr std::string_view separators = ", \t\n\r";
constexpr std::string_view want = "(want local@domain or @domain, separated by commas or spaces)";

// A sender as its line names it: as it came when plainly printable, else quoted with escapes,
// so that a stranger's address can neither write a line of its own nor hide in one.
std::string shown(std::string_view remote) {
  std::string bare = xmpp::BareAddress(remote);
  std::string quoted = os::Quote(bare);
  // Nothing was escaped when the quoted form is the same text between two added bytes: 3 bytes for
  // a@b against 5 quoted.
  if (!bare.empty() && quoted.size() == bare.size() + 2 &&
      quoted.compare(1, bare.size(), bare) == 0) {
    return bare;
  }
  return quoted;
}

}  // namespace

std::expected<senderList, std::string> senderList::Parse(std::string_view text) {
  senderList list;
  for (std::size_t start = text.find_first_not_of(separators); start != std::string_view::npos;) {
    std::size_t end = text.find_first_of(separators, start);
    // For the last entry end may be npos: substr then stops at the end of the text, and the next
    // search from npos ends the loop.
    std::string_view entry = text.substr(start, end - start);
    // A domain is a bare address of its own (RFC 7622), so one key serves both kinds.
    if (entry.starts_with('@') && xmpp::IsDomain(entry.substr(1))) {
      list.domains_.insert(xmpp::AccountKey(entry.substr(1)));
    } else if (xmpp::IsBareAddress(entry)) {
      list.accounts_.insert(xmpp::AccountKey(entry));
    } else {
      return std::unexpected("TALLYBIRD_COMMANDS_FROM: " + os::Quote(entry) + " is no address " +
                             std::string(want));
    }
    start = text.find_first_not_of(separators, end);
  }
  if (list.accounts_.empty() && list.domains_.empty()) {
    return std::unexpected("TALLYBIRD_COMMANDS_FROM: names no address " + std::string(want));
  }
  return list;
}

bool senderList::allows(std::string_view address) const {
  std::string key = xmpp::AccountKey(address);
  return accounts_.contains(key) || domains_.contains(xmpp::DomainOf(key));
}

std::expected<std::optional<senderList>, std::string> commandSendersSetting() {
  const char* value = std::getenv("TALLYBIRD_COMMANDS_FROM");
  if (!value || !*value) return std::nullopt;
  auto list = senderList::Parse(value);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::optional(std::move(*list));
}

senderGate::senderGate(std::optional<senderList> allowed, clock now)
    : allowed_(std::move(allowed)), now_(std::move(now)) {}

bool senderGate::admits(std::string_view remote) {
  if (!allowed_ || allowed_->allows(remote)) return true;
  refuse(remote);
  return false;
}

void senderGate::refuse(std::string_view remote) {
  std::string key = xmpp::AccountKey(remote);
  if (named_.contains(key)) return;
  const instant now = now_();
  // A counted sender is not remembered, so it can still be named. With A named at 0 s, B refused
  // at 10 s and C at 20 s, B's next request at 60 s prints its line with "2 more requests".
  if (lastLine_ && now - *lastLine_ < lineEvery) {
    ++untold_;
    return;
  }
  std::string line = "commands from " + shown(remote) + " refused: not in TALLYBIRD_COMMANDS_FROM";
  if (untold_ > 0) {
    line += " (and " + std::to_string(untold_) +
            (untold_ == 1 ? " more request" : " more requests") +
            " since the last such line from senders not named before)";
  }
  os::Diag(line);
  lastLine_ = now;
  untold_ = 0;
  // The set entry goes first, through the iterator that pop_front() then discards.
  if (named_.size() == namedBound) {
    named_.erase(namedOrder_.front());
    namedOrder_.pop_front();
  }
  // Set iterators survive other insertions and erasures, so the deque can hold them. The key is
  // new here, since a known one returned early.
  namedOrder_.push_back(named_.insert(std::move(key)).first);
}
