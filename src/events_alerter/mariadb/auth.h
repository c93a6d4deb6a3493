#pragma once
// The login methods: the three the client speaks, the two it refuses, and our plugin that
// answers a greeting naming a method Connector/C does not know with mysql_native_password,
// after the line "unknown auth plugin:NAME" (none for an empty name). A switch request
// naming any method but the three is refused. Internal to events_alerter.

#include <expected>
#include <string>
#include <string_view>

#include "events_alerter/mariadb/wire.h"
#include "os/error.h"

namespace events_alerter {

// Connector/C would otherwise accept any plugin it finds, mysql_clear_password included.
inline constexpr const char* allowedAuth =
    "mysql_native_password,caching_sha2_password,sha256_password";
// Our plugin's name; never named on the wire.
inline constexpr const char* fallbackAuth = "tallybird_native_fallback";

// mysql_old_password and mysql_clear_password, refused even when asked for. Pure.
bool refusedAuth(std::string_view name);

// What our plugin needs of one login; the connection fills it as the greeting passes.
struct fallbackLogin {
  bool chosen = false;   // our plugin answers the greeting
  std::string method;    // what that greeting named, if anything
  std::string nonce;     // that greeting's 20 bytes
  std::string password;  // the login's, while it runs
};

// Whether our plugin answers a greeting with this offer: a method neither spoken nor
// refused, with a 4.1 nonce. Pure.
bool fallbackAnswers(const greetingOffer& offer);

// Makes our plugin known to Connector/C; false when the library refuses it. Once, before the
// first connection (registration is not thread-safe).
bool registerFallback();

// The RSA public key that the PEM text `pem` holds (its first PUBLIC KEY block), written out
// again as PEM, the form Connector/C reads; otherwise why it is none ("holds no PEM public
// key", "holds a public key of type EC, not RSA"). Never asks for a passphrase. Pure.
std::expected<std::string, std::string> rsaPublicKeyPem(std::string_view pem);

// mysql_native_password's answer to a 20-byte nonce, SHA1(password) XOR
// SHA1(nonce + SHA1(SHA1(password))); empty for an empty password. Fails only when OpenSSL
// offers no SHA-1. Pure.
std::expected<std::string, os::Error> nativeScramble(std::string_view password,
                                                     std::string_view nonce);

}  // namespace events_alerter
