#pragma once
// SASL for the chat login (RFC 6120 §6): which mechanism to use, the PLAIN and DIGEST-MD5
// messages (SCRAM's are in scram.h). Pure functions: values in, values out, any thread.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.h"
#include "xmpp/scram.h"

namespace xmpp {

enum class Mechanism {
  plain,
  digestMd5,
  anonymous,
  scramSha1,
  scramSha256,
  scramSha512,
  scramSha1Plus,
  scramSha256Plus,
  scramSha512Plus,
};

// The mechanism's name as SASL writes it: "PLAIN", "DIGEST-MD5", "SCRAM-SHA-256-PLUS", ...
std::string_view MechanismName(Mechanism mechanism);

// The hash of a SCRAM mechanism, nullopt for the others.
std::optional<ScramHash> ScramHashOf(Mechanism mechanism);

// Whether the mechanism binds the login to the TLS channel (a SCRAM -PLUS one, RFC 5802 §6).
bool BindsChannel(Mechanism mechanism);

// What a SCRAM login can bind to (RFC 5056): the tls-exporter data of the innermost TLS layer
// (RFC 9266), which only TLS 1.3 has; and the types the server names in its
// <sasl-channel-binding/> feature (XEP-0440), when it sends one. tls-exporter is the one type
// this client binds with.
struct ChannelBinding {
  std::string exporter;  // empty: this connection cannot bind (TCP, TLS 1.2)
  std::optional<std::vector<std::string>> serverTypes;

  // Whether a -PLUS mechanism can be answered: tls-exporter exists and the server, if it says
  // which types it checks, names it.
  bool usable() const;
};

// With credentials, the first of PLAIN and DIGEST-MD5 in the server's order; when neither is
// offered, the strongest SCRAM (RFC 5802, RFC 7677): SCRAM-SHA-512-PLUS, -256-PLUS, -1-PLUS
// while `binding` is usable, then SCRAM-SHA-512, -256, -1; else the error
// "PLAIN authentication is not an option: [A B]". Without credentials, ANONYMOUS if offered,
// else an error.
std::expected<Mechanism, os::Error> ChooseMechanism(std::span<const std::string> offered,
                                                    bool withCredentials,
                                                    const ChannelBinding& binding = {});

// The GS2 header of a SCRAM login with `chosen` (RFC 5802 §7): "p=tls-exporter,," for a -PLUS
// mechanism; "y,," when the connection could bind but the server offered no -PLUS mechanism,
// so that a server whose list was stripped of them finds out (§6); else "n,,".
std::string Gs2Header(Mechanism chosen, std::span<const std::string> offered,
                      const ChannelBinding& binding);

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
