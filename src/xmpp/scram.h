#pragma once
// The client's side of SCRAM (RFC 5802, RFC 7677): SASLprep, the three client and server
// messages, and the check of the server's signature. Pure functions, any thread.

#include <expected>
#include <string>
#include <string_view>

#include "os/error.h"

namespace xmpp {

enum class ScramHash { sha1, sha256, sha512 };

// The iteration counts a server may ask for: RFC 7677 §4 asks for 4096 at least; above the
// upper bound a hostile server would only burn our CPU (SHA-512 takes about a second).
inline constexpr unsigned long ScramMinIterations = 4096;
inline constexpr unsigned long ScramMaxIterations = 1'000'000;

// The label and size of the tls-exporter channel binding (RFC 9266 §2).
inline constexpr std::string_view TlsExporterLabel = "EXPORTER-Channel-Binding";
inline constexpr std::size_t TlsExporterSize = 32;

// SASLprep (RFC 4013) of UTF-8 text: a stored string (unassigned code points refused) for a
// password, RFC 5802 §2.2; a query (allowed) for a user name, §5.1. The error names `what`
// and the fault, never the text.
std::expected<std::string, os::Error> SaslPrep(std::string_view text, std::string_view what,
                                               bool stored);

// A user name as SCRAM writes it: "," as "=2C" and "=" as "=3D" (RFC 5802 §5.1).
std::string ScramEscapeName(std::string_view name);

// What the client keeps between its messages.
struct ScramClient {
  ScramHash hash = ScramHash::sha256;
  std::string gs2Header;  // "n,,", "y,," or "p=tls-exporter,,"
  std::string binding;    // the channel's binding data for a "p=" header, else empty
  std::string nonce;
  std::string firstBare;  // "n=NAME,r=NONCE"

  // The client-first-message: the GS2 header and the bare message.
  std::string First() const { return gs2Header + firstBare; }
};

// The client's state for `user` (prepared and escaped here) and `nonce` (printable ASCII but
// ","). Fails when the user name fails SASLprep.
std::expected<ScramClient, os::Error> ScramStart(ScramHash hash, std::string gs2Header,
                                                 std::string binding, std::string_view user,
                                                 std::string nonce);

// A fresh client nonce: 32 lower-case hex digits, 128 bits from getrandom(2).
std::string ScramNonce();

struct ScramProof {
  std::string clientFinal;      // the client-final-message with its proof
  std::string serverSignature;  // the raw bytes "v=" must carry
};

// The answer to the server-first-message. Errors: a malformed message or a mandatory
// extension, a nonce that does not extend the client's, a bad salt, an iteration count
// outside [ScramMinIterations, ScramMaxIterations], a password that fails SASLprep.
std::expected<ScramProof, os::Error> ScramAnswer(const ScramClient& client,
                                                 std::string_view serverFirst,
                                                 std::string_view password);

// Checks the server-final-message against ScramProof::serverSignature: "e=" is the server's
// refusal; no "v=", or another signature, means the server does not know the password.
std::expected<void, os::Error> ScramCheckFinal(std::string_view serverFinal, std::string_view want);

}  // namespace xmpp
