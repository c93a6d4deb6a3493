#pragma once
// Random numbers of two kinds: identifiers, which must be fresh but need not be secret, and
// secrets. Any thread.

#include <cstddef>
#include <string>

namespace xmpp {

// A stanza id: exactly 16 lower-case hex digits of a fresh pseudo-random 64-bit number, from
// a per-thread generator the kernel seeds once. One id gives the next away: never a secret.
std::string RandomId();

// A fresh id number in lower-case hex without leading zeros (1 to 16 digits), the same way.
std::string RandomHex64();

// 2 × `bytes` lower-case hex digits of `bytes` bytes from the kernel's generator
// (getrandom(2)), for secrets.
std::string SecretHex(std::size_t bytes);

}  // namespace xmpp
