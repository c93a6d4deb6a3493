#pragma once
// SASL for the chat login (RFC 6120 §6): which mechanism to use, the PLAIN and DIGEST-MD5
// messages. Pure functions: values in, values out, any thread.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.h"

namespace xmpp {

enum class Mechanism { plain, digestMd5, anonymous };

// The mechanism's name as SASL writes it: "PLAIN", "DIGEST-MD5", "ANONYMOUS".
std::string_view MechanismName(Mechanism mechanism);

// With credentials, the first of PLAIN and DIGEST-MD5 in the server's order, else the error
// "PLAIN authentication is not an option: [A B]"; without, ANONYMOUS if offered, else an error.
std::expected<Mechanism, os::Error> ChooseMechanism(std::span<const std::string> offered,
                                                    bool withCredentials);

// Credentials never travel over plain TCP: fails with "refusing to authenticate over
// unencrypted TCP connection" when `withCredentials` and not `encrypted`.
std::expected<void, os::Error> CheckTransport(bool withCredentials, bool encrypted);

// The PLAIN initial response (RFC 4616) without authorization identity: "\0local\0password".
std::string PlainResponse(std::string_view local, std::string_view password);

// What the first DIGEST-MD5 challenge (RFC 2831 §2.1.1) offers, its quoting undone.
struct DigestChallenge {
  std::vector<std::string> realms;  // in the server's order; often none
  std::string nonce;
  std::vector<std::string> qops;  // {"auth"} when the challenge names none
  bool utf8 = false;              // charset=utf-8 was given
};

// Parses a decoded first challenge. Errors name the fault: a malformed list, no nonce, a
// repeated directive, an algorithm other than md5-sess, no qop=auth on offer.
std::expected<DigestChallenge, os::Error> ParseDigestChallenge(std::string_view decoded);

// Who answers a DIGEST-MD5 challenge; digest-uri is service + "/" + domain.
struct DigestAccount {
  std::string_view local;   // the user name's local part, sent as username
  std::string_view domain;  // realm when the challenge offers none, and the digest-uri host
  std::string_view password;
  std::string_view service = "xmpp";
};

struct DigestAnswer {
  std::string response;  // the client's answer (RFC 2831 §2.1.2), before base64
  std::string rspauth;   // 32 lower-case hex digits the server's second challenge must carry
};

// The answer to `challenge` with the first realm offered (else the domain), nc=00000001 and
// qop=auth. Fails only when OpenSSL offers no MD5 (a FIPS-only configuration).
std::expected<DigestAnswer, os::Error> DigestResponse(const DigestChallenge& challenge,
                                                      const DigestAccount& account,
                                                      std::string_view cnonce);

// A fresh client nonce: 32 lower-case hex digits, 128 bits from the kernel's generator.
std::string DigestCnonce();

// Checks the decoded second challenge "rspauth=..." against `want` (DigestAnswer::rspauth).
// Errors: malformed, no rspauth, or a different value (the server does not know the password).
std::expected<void, os::Error> CheckRspauth(std::string_view decoded, std::string_view want);

// The error of a SASL <failure/>: "auth failure: " + its <text>, or when that is empty the
// name of its condition element ("not-authorized").
os::Error AuthFailure(std::string_view text, std::string_view condition);

}  // namespace xmpp
