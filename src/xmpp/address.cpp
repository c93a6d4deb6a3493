#include "xmpp/address.h"

#include <algorithm>

namespace xmpp {

std::expected<UserName, os::Error> SplitUserName(std::string_view userName) {
  if (userName.empty()) return UserName{};
  std::size_t at = userName.find('@');
  if (at == std::string_view::npos) {
    return std::unexpected(
        os::Error("xmpp: invalid username (want user@domain): " + std::string(userName)));
  }
  return UserName{std::string(userName.substr(0, at)), std::string(userName.substr(at + 1))};
}
std::string BareAddress(std::string_view address) {
  return std::string(address.substr(0, address.find('/')));
}

bool SameAccount(std::string_view a, std::string_view b) {
  a = a.substr(0, a.find('/'));
  b = b.substr(0, b.find('/'));
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return !a.empty() && a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char p, char q) { return lower(p) == lower(q); });
}

}  // namespace xmpp
