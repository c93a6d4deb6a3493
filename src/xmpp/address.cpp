/*
 * Cuts addresses of the form local@domain/resource at the first slash and the first @, checks
 * their parts and compares them. The checks return false for malformed text, while BareAddress,
 * DomainOf and AccountKey cut whatever they are given without checking it. AccountKey and
 * SameAccount fold case through the same helper, so a key lookup and a direct comparison agree for
 * all but empty bare addresses.
 */
#include "xmpp/address.h"

#include <algorithm>

namespace xmpp {

namespace {

constexpr std::size_t maxPartBytes = 1023;

bool partFits(std::string_view part) { return !part.empty() && part.size() <= maxPartBytes; }

// A byte or sequence that could break a line or an assignment, or hide in one: ASCII controls,
// space and DEL; U+0080 to U+009F (C2 80 to C2 9F); U+2028 and U+2029 (E2 80 A8, E2 80 A9).
bool holdsBreak(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    auto next = [&](std::size_t n) {
      // Past the end this yields 0, which matches no continuation byte, so a sequence cut short is
      // neither read out of bounds nor reported.
      return i + n < text.size() ? static_cast<unsigned char>(text[i + n]) : 0u;
    };
    if (c <= 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return true;
    if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return true;
  }
  return false;
}

// Bytes outside A to Z pass unchanged, whatever the locale, so UTF-8 sequences stay intact.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Two empty texts do not count as equal, so a missing address matches nobody.
  return !a.empty() && a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char p, char q) { return lowerAscii(p) == lowerAscii(q); });
}

}  // namespace

std::expected<UserName, os::Error> SplitUserName(std::string_view userName) {
  // An empty name is no error: it gives a UserName with its defaults.
  if (userName.empty()) return UserName{};
  std::size_t at = userName.find('@');
  if (at == std::string_view::npos) {
    return std::unexpected(
        os::Error("xmpp: invalid username (want user@domain): " + std::string(userName)));
  }
  // Only the first @ splits: a@b@c gives a and b@c, and either part may be empty.
  return UserName{std::string(userName.substr(0, at)), std::string(userName.substr(at + 1))};
}

bool IsFullAddress(std::string_view address) {
  std::size_t slash = address.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view resource = address.substr(slash + 1);
  // The resource may itself hold slashes or an @, as in a@b/c/d@e, whose resource is c/d@e.
  return IsBareAddress(address.substr(0, slash)) && partFits(resource) && !holdsBreak(resource);
}

bool IsBareAddress(std::string_view address) {
  std::size_t at = address.find('@');
  if (at == std::string_view::npos || address.find('/') != std::string_view::npos) return false;
  std::string_view local = address.substr(0, at);
  return partFits(local) && !holdsBreak(local) && IsDomain(address.substr(at + 1));
}

bool IsDomain(std::string_view domain) {
  return partFits(domain) && domain.find_first_of("@/") == std::string_view::npos &&
         !holdsBreak(domain);
}

std::string BareAddress(std::string_view address) {
  return std::string(address.substr(0, address.find('/')));
}

std::string_view DomainOf(std::string_view address) {
  // The resource goes first because it may hold an @: example.org/a@b gives example.org, not b.
  // The result is a view into the argument and must not outlive its text.
  std::string_view bare = address.substr(0, address.find('/'));
  std::size_t at = bare.find('@');
  return at == std::string_view::npos ? bare : bare.substr(at + 1);
}

std::string AccountKey(std::string_view address) {
  std::string key = BareAddress(address);
  for (char& c : key) c = lowerAscii(c);
  return key;
}

bool SameAccount(std::string_view a, std::string_view b) {
  return equalIgnoringAsciiCase(a.substr(0, a.find('/')), b.substr(0, b.find('/')));
}

bool SameDomain(std::string_view a, std::string_view b) { return equalIgnoringAsciiCase(a, b); }

}  // namespace xmpp
