/*
 * Runs the client side of a SCRAM login as a chain of functions that keep no state of their own;
 * the caller carries it between them. ScramStart prepares the user name and builds a ScramClient,
 * whose First() text opens the exchange. ScramAnswer reads the server's reply against that same
 * ScramClient, derives the keys from the password and returns both the message to send and the
 * signature to expect. ScramCheckFinal compares that signature with the server's last message, so
 * a login counts as mutual only after it succeeds. Failures come back as os::Error values whose
 * text starts with "SCRAM: ".
 */
#include "xmpp/scram.h"

#include <idn-free.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stringprep.h>

#include <memory>
#include <optional>
#include <vector>

#include "os/quote.h"
#include "xmpp/base64.h"
#include "xmpp/random.h"

namespace xmpp {
namespace {

os::Error scramError(std::string_view what) { return os::Error("SCRAM: " + std::string(what)); }

const EVP_MD* digestOf(ScramHash hash) {
  switch (hash) {
    case ScramHash::sha1:
      return EVP_sha1();
    case ScramHash::sha256:
      return EVP_sha256();
    case ScramHash::sha512:
      return EVP_sha512();
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators points here when a hash is added.
  return nullptr;
}

os::Error cryptoError(std::string_view what) {
  char reason[256] = "no reason given";
  // The initial text of reason stays when OpenSSL queued no error. The _n variant cuts to the
  // buffer and ends it with a NUL.
  if (unsigned long code = ERR_peek_last_error()) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();  // the queue is per thread; leave nothing for the next OpenSSL caller
  return scramError(std::string(what) + ": " + reason);
}

using bytes = std::string;

std::expected<bytes, os::Error> hmac(const EVP_MD* md, std::string_view key,
                                     std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size)) {
    return std::unexpected(cryptoError("HMAC"));
  }
  // A MAC is raw bytes and may hold a NUL, so the string is built from pointer and length.
  return bytes(reinterpret_cast<const char*>(out), size);
}

std::expected<bytes, os::Error> digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) {
    return std::unexpected(cryptoError("digest"));
  }
  return bytes(reinterpret_cast<const char*>(out), size);
}

// Hi() of RFC 5802 §2.2 is PBKDF2 (RFC 8018) with one block of the hash's size.
std::expected<bytes, os::Error> saltedPassword(const EVP_MD* md, std::string_view password,
                                               std::string_view salt, unsigned long iterations) {
  // PBKDF2 fills exactly as many bytes as it is asked for, so the string gets the hash's size
  // first: 20 bytes for SHA-1, 32 for SHA-256, 64 for SHA-512.
  bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                        static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return std::unexpected(cryptoError("PBKDF2"));
  }
  return out;
}

// RFC 5802 §7: printable = %x21-2B / %x2D-7E, the characters of a nonce.
bool isNonce(std::string_view text) {
  for (char c : text) {
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below
    // 0x21, as positive ones above 0x7E.
    if (c < 0x21 || c > 0x7E || c == ',') return false;
  }
  return !text.empty();
}

// Splits at every comma and keeps empty parts, so the result has at least one element, even for an
// empty message; callers index [0] on that ground. The views point into message and must not
// outlive it.
std::vector<std::string_view> splitAttributes(std::string_view message) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    std::size_t comma = message.find(',', from);
    // For the last part comma is npos, and substr clamps the huge length to the end of the text.
    parts.push_back(message.substr(from, comma - from));
    if (comma == std::string_view::npos) return parts;
    from = comma + 1;
  }
}

// The value of "name=value", or nullopt for any other attribute.
std::optional<std::string_view> attribute(std::string_view part, char name) {
  // Only the first "=" separates name and value, so base64 padding survives: "s=QUI=" gives
  // "QUI=". An empty value, as in "s=", is a present attribute, not nullopt.
  if (part.size() < 2 || part[0] != name || part[1] != '=') return std::nullopt;
  return part.substr(2);
}

// A text from the server, fit for a line: as it is when plainly printable, else quoted.
std::string shown(std::string_view text) {
  std::string quoted = os::Quote(text);
  // A quoted form just two bytes longer than the text means that quoting added its marks and
  // escaped nothing. Spaces, quotes and backslashes keep the quotes, so the text's limits stay
  // visible in the line.
  bool plain = !text.empty() && quoted.size() == text.size() + 2 &&
               text.find_first_of(" \"\\") == std::string_view::npos;
  return plain ? std::string(text) : quoted;
}

// An iteration count as the server wrote it, cut short for the line when it is absurd.
std::string shownCount(std::string_view digits) {
  return digits.size() <= 20 ? std::string(digits) : std::string(digits.substr(0, 20)) + "...";
}

// libidn allocates the prepared string, so it must go back through idn_free, not delete.
struct idnFree {
  void operator()(char* p) const noexcept { idn_free(p); }
};

}  // namespace

std::expected<std::string, os::Error> SaslPrep(std::string_view text, std::string_view what,
                                               bool stored) {
  std::string input(text);
  // libidn takes a C string: without this check "ab\0cd" would be prepared as "ab" and the rest
  // silently dropped.
  if (input.find('\0') != std::string::npos) {
    return std::unexpected(scramError(std::string(what) + " fails SASLprep: a NUL character"));
  }
  char* raw = nullptr;
  int rc = stringprep_profile(input.c_str(), &raw, "SASLprep",
                              stored ? STRINGPREP_NO_UNASSIGNED : Stringprep_profile_flags{});
  // Takes ownership before rc is looked at, so each return below frees whatever libidn allocated.
  std::unique_ptr<char, idnFree> out(raw);
  if (rc == STRINGPREP_OK && out) return std::string(out.get());
  std::string_view fault;
  switch (rc) {
    case STRINGPREP_CONTAINS_UNASSIGNED:
      fault = "an unassigned code point";
      break;
    case STRINGPREP_CONTAINS_PROHIBITED:
    case STRINGPREP_BIDI_CONTAINS_PROHIBITED:
      fault = "a prohibited character";
      break;
    case STRINGPREP_BIDI_BOTH_L_AND_RAL:
    case STRINGPREP_BIDI_LEADTRAIL_NOT_RAL:
      fault = "right-to-left text out of order (RFC 3454 §6)";
      break;
    case STRINGPREP_ICONV_ERROR:
      fault = "not UTF-8";
      break;
    default:
      fault = stringprep_strerror(static_cast<Stringprep_rc>(rc));
  }
  return std::unexpected(scramError(std::string(what) + " fails SASLprep: " + std::string(fault)));
}

// "=" must be escaped along with ",": a name that really contains "=2C" becomes "=3D2C" and cannot
// be confused with an escaped comma.
std::string ScramEscapeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ',') {
      out += "=2C";
    } else if (c == '=') {
      out += "=3D";
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<ScramClient, os::Error> ScramStart(ScramHash hash, std::string gs2Header,
                                                 std::string binding, std::string_view user,
                                                 std::string nonce) {
  // Preparation comes before escaping, so that a "," or "=" that SASLprep produces from another
  // character is escaped too.
  auto name = SaslPrep(user, "the user name", false);
  if (!name) return std::unexpected(name.error());
  ScramClient client{.hash = hash,
                     .gs2Header = std::move(gs2Header),
                     .binding = std::move(binding),
                     .nonce = std::move(nonce),
                     .firstBare = {}};
  // Reads client.nonce because the parameter was moved from above. For the user "a,b" this gives
  // "n=a=2Cb,r=" and the nonce.
  client.firstBare = "n=" + ScramEscapeName(*name) + ",r=" + client.nonce;
  return client;
}

// A secret, unlike a stanza id: what the server's nonce must extend.
std::string ScramNonce() { return SecretHex(16); }

std::expected<ScramProof, os::Error> ScramAnswer(const ScramClient& client,
                                                 std::string_view serverFirst,
                                                 std::string_view password) {
  // RFC 5802 §7: server-first-message = [reserved-mext ","] nonce "," salt "," iteration-count
  // ["," extensions]; a mandatory extension we do not know ends the exchange (§5.1).
  std::vector<std::string_view> parts = splitAttributes(serverFirst);
  // Tested before the positional checks, which would otherwise report an extension as a malformed
  // message.
  if (attribute(parts[0], 'm')) {
    return std::unexpected(scramError("the server demands an extension (m=) this client lacks"));
  }
  auto nonce = attribute(parts[0], 'r');
  auto salt64 = parts.size() > 1 ? attribute(parts[1], 's') : std::nullopt;
  auto count = parts.size() > 2 ? attribute(parts[2], 'i') : std::nullopt;
  if (!nonce || !salt64 || !count) {
    return std::unexpected(scramError("malformed server-first-message"));
  }
  // The server must repeat the client's nonce and add at least one character of its own; a bare
  // echo would bring nothing fresh from its side to the exchange.
  if (!isNonce(*nonce) || !nonce->starts_with(client.nonce) || *nonce == client.nonce) {
    return std::unexpected(scramError("the server's nonce does not extend the client's"));
  }
  auto salt = Base64Decode(*salt64);
  if (!salt || salt->empty()) return std::unexpected(scramError("the server sent no valid salt"));
  // A leading zero is refused, which covers "0" itself. After this check the count holds digits
  // only, so shownCount can print it unquoted.
  if (count->empty() || (*count)[0] == '0' ||
      count->find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(scramError("malformed iteration count " + shown(*count)));
  }
  unsigned long iterations = 0;
  // Stopping at the first value above the maximum prevents overflow: at most 1000000 is multiplied
  // by 10, so the sum never exceeds 10000009. The range check below then refuses it however many
  // digits follow.
  for (char c : *count) {
    iterations = iterations * 10 + static_cast<unsigned long>(c - '0');
    if (iterations > ScramMaxIterations) break;
  }
  if (iterations < ScramMinIterations || iterations > ScramMaxIterations) {
    return std::unexpected(scramError("iteration count " + shownCount(*count) + " is outside " +
                                      std::to_string(ScramMinIterations) + " to " +
                                      std::to_string(ScramMaxIterations)));
  }
  auto prepared = SaslPrep(password, "the password", true);
  if (!prepared) return std::unexpected(prepared.error());

  const EVP_MD* md = digestOf(client.hash);
  // Repeats the GS2 header and binding data under the proof, so the server can detect a header
  // changed on the way. With "n,," and no binding this is "c=biws,r=" and the full nonce.
  std::string withoutProof =
      "c=" + Base64Encode(client.gs2Header + client.binding) + ",r=" + std::string(*nonce);
  // Both sides sign this text, so serverFirst goes in byte for byte, extensions included;
  // rebuilding it from the parsed attributes could change it and fail the login.
  std::string authMessage = client.firstBare + "," + std::string(serverFirst) + "," + withoutProof;
  auto salted = saltedPassword(md, *prepared, *salt, iterations);
  if (!salted) return std::unexpected(salted.error());
  auto clientKey = hmac(md, *salted, "Client Key");
  if (!clientKey) return std::unexpected(clientKey.error());
  // The server stores this hash rather than the client key. It removes the signature from the
  // proof by XOR, hashes the result and compares it with its stored key.
  auto storedKey = digest(md, *clientKey);
  if (!storedKey) return std::unexpected(storedKey.error());
  auto clientSignature = hmac(md, *storedKey, authMessage);
  if (!clientSignature) return std::unexpected(clientSignature.error());
  // The other branch from the same salted password: its signature is what the server must return,
  // computed now because ScramCheckFinal gets neither password nor salt.
  auto serverKey = hmac(md, *salted, "Server Key");
  if (!serverKey) return std::unexpected(serverKey.error());
  auto serverSignature = hmac(md, *serverKey, authMessage);
  if (!serverSignature) return std::unexpected(serverSignature.error());
  OPENSSL_cleanse(salted->data(), salted->size());

  bytes proof = *clientKey;
  // Both strings come from HMAC with the same hash, so they are equally long and the index stays
  // in range.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] ^= (*clientSignature)[i];
  OPENSSL_cleanse(clientKey->data(), clientKey->size());
  return ScramProof{.clientFinal = withoutProof + ",p=" + Base64Encode(proof),
                    .serverSignature = std::move(*serverSignature)};
}

std::expected<void, os::Error> ScramCheckFinal(std::string_view serverFinal,
                                               std::string_view want) {
  // RFC 5802 §7: server-final-message = (server-error / verifier) ["," extensions].
  std::string_view first = splitAttributes(serverFinal)[0];
  if (auto refusal = attribute(first, 'e')) {
    return std::unexpected(scramError("the server refused: " + shown(*refusal)));
  }
  auto verifier = attribute(first, 'v');
  if (!verifier) return std::unexpected(scramError("the server sent no signature"));
  auto signature = Base64Decode(*verifier);
  // Sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides. It
  // takes the same time wherever the first difference lies.
  if (!signature || signature->size() != want.size() ||
      CRYPTO_memcmp(signature->data(), want.data(), want.size()) != 0) {
    return std::unexpected(
        scramError("the server's signature is wrong: it does not know the password"));
  }
  return {};
}

}  // namespace xmpp
