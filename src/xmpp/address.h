#pragma once
// Chat addresses (RFC 7622): the user name's split, the bare address, and whether two
// addresses name one account. Pure functions, any thread.

#include <expected>
#include <string>
#include <string_view>

#include "os/error.h"

namespace xmpp {

// A user name "local@domain" split at its first "@". An empty name gives two empty parts;
// a name without "@" fails with "xmpp: invalid username (want user@domain): NAME".
struct UserName {
  std::string local;
  std::string domain;
};
std::expected<UserName, os::Error> SplitUserName(std::string_view userName);

// Whether `address` is a full address as a server may bind one: "local@domain/resource" split
// at the first "/" and then the first "@", each part of 1 to 1023 bytes (RFC 7622 §3), no "@"
// in the domain, and nowhere a control character (C0, DEL, C1), white space or a line or
// paragraph separator. The rest of RFC 7622 is the server's to enforce; these keep an address
// on one line of output and in one sd_notify assignment.
bool IsFullAddress(std::string_view address);

// Whether `address` is a user's bare address, "local@domain", its parts held to the rules of
// IsFullAddress.
bool IsBareAddress(std::string_view address);

// Whether `domain` is a domain part as IsFullAddress holds it: 1 to 1023 bytes, no "@" or "/",
// nothing that breaks a line.
bool IsDomain(std::string_view domain);

// The address up to its first "/", the whole address when it has none.
std::string BareAddress(std::string_view address);

// The domain part: the bare address after its first "@", or all of it when it has none (a
// server's own address).
std::string_view DomainOf(std::string_view address);

// The bare address with ASCII letters in lower case: two keys are equal exactly when
// SameAccount holds, or both addresses are empty.
std::string AccountKey(std::string_view address);

// Whether two addresses name the same account: their bare addresses alike but for the case of
// ASCII letters (both parts compare without case, RFC 7622). An empty address names none.
bool SameAccount(std::string_view a, std::string_view b);

// Whether two domains are alike but for the case of ASCII letters. Empty names none.
bool SameDomain(std::string_view a, std::string_view b);

}  // namespace xmpp
