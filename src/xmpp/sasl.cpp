/*
 * Picks a SASL mechanism from the server's offer and builds or checks the messages for PLAIN and
 * DIGEST-MD5, along with the header that opens a SCRAM login. A digest login runs through
 * ParseDigestChallenge, then DigestResponse with a client nonce, then CheckRspauth on the server's
 * second message. Nothing is remembered between these calls: the caller keeps the expected rspauth
 * from the answer and hands it back for the last step. One parser reads both server messages, and
 * failures come back as error values.
 */
#include "xmpp/sasl.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <memory>

#include "xmpp/random.h"

namespace xmpp {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only ASCII letters change, whatever the locale, so bytes of UTF-8 sequences pass through
// untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

os::Error digestError(std::string_view what) {
  return os::Error("DIGEST-MD5: " + std::string(what));
}

struct Directive {
  std::string name;  // lower case: directive names are case-insensitive tokens
  std::string value;
};

os::Error malformedAt(std::size_t at) {
  return digestError("malformed challenge at byte " + std::to_string(at));
}

// The comma-separated name=value list of RFC 2831 §7.1: values are tokens or quoted strings
// whose backslash escapes are undone; empty list elements and white space around them are
// allowed.
std::expected<std::vector<Directive>, os::Error> parseDirectives(std::string_view text) {
  std::vector<Directive> list;
  std::size_t at = 0;
  auto skipSpace = [&] {
    while (at < text.size() && isSpace(text[at])) ++at;
  };
  // A name stops at "=" but an unquoted value does not, which is why the value loop below has its
  // own test.
  auto ends = [](char c) { return c == ',' || c == '=' || c == '"' || isSpace(c); };
  // Each turn reads one directive and leaves `at` on the comma after it or at the end. The loop
  // can finish only where a new name would start, so a text that breaks off inside a directive is
  // an error, while an empty text gives an empty list.
  while (true) {
    while (at < text.size() && (isSpace(text[at]) || text[at] == ',')) ++at;
    if (at == text.size()) break;
    Directive directive;
    std::size_t nameFrom = at;
    while (at < text.size() && !ends(text[at])) directive.name += lower(text[at++]);
    // An empty name means the element starts with "=" or a quote.
    if (at == nameFrom) return std::unexpected(malformedAt(at));
    skipSpace();
    if (at == text.size() || text[at] != '=') return std::unexpected(malformedAt(at));
    ++at;
    skipSpace();
    if (at < text.size() && text[at] == '"') {
      ++at;
      while (true) {
        if (at == text.size()) return std::unexpected(malformedAt(at));
        char c = text[at++];
        if (c == '"') break;
        // The character after a backslash is taken as it is, so an escaped quote does not close
        // the value. A backslash as the very last byte has nothing to escape and is malformed.
        if (c == '\\') {
          if (at == text.size()) return std::unexpected(malformedAt(at));
          c = text[at++];
        }
        directive.value += c;
      }
    } else {
      // "=" is let through here, so an unquoted nonce with base64 padding, such as abc==, stays
      // whole. An empty value is accepted only in quotes.
      std::size_t valueFrom = at;
      while (at < text.size() && text[at] != ',' && text[at] != '"' && !isSpace(text[at])) ++at;
      if (at == valueFrom) return std::unexpected(malformedAt(at));
      directive.value = text.substr(valueFrom, at - valueFrom);
    }
    skipSpace();
    // Only a comma or the end may follow a value: "a=b c" fails at byte 4, the "c".
    if (at < text.size() && text[at] != ',') return std::unexpected(malformedAt(at));
    list.push_back(std::move(directive));
  }
  return list;
}

// A value as a quoted string of RFC 2831 §7.2.
void appendQuoted(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    // These two characters are the ones escaped, and parseDirectives undoes exactly this, so a
    // value survives the round trip.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// RFC 2831 §2.1.2.1: with charset=utf-8, a value whose characters all lie in ISO 8859-1 is
// hashed in ISO 8859-1, so that secrets stored for HTTP Digest still match.
std::string latin1IfPossible(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    // ASCII is the same in both encodings. The lead bytes 0xC2 and 0xC3 cover U+0080 to U+00FF,
    // the rest of ISO 8859-1.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() &&
               (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
      // "é" is C3 A9: the low two bits of C3 give 0xC0, the low six of A9 give 0x29, together
      // 0xE9. The increment steps over the second byte.
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      // A single character outside the range, or a broken sequence, returns the whole input
      // unchanged, so the result never mixes two encodings.
      return std::string(utf8);
    }
  }
  return out;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The raw MD5 of the parts joined; fails only when no provider offers MD5.
std::expected<std::string, os::Error> md5(std::initializer_list<std::string_view> parts) {
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Once a step fails, `ok` short-circuits the later ones, so a null or uninitialised context is
  // never used and the error queue still holds the reason.
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1;
  for (std::string_view part : parts) {
    ok = ok && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(context.get(), digest, &size) == 1;
  if (!ok) {
    char reason[256] = "no reason given";
    if (unsigned long code = ERR_peek_last_error()) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();  // the queue is per thread; leave nothing for the next OpenSSL caller
    return std::unexpected(digestError(std::string("MD5: ") + reason));
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) {
    auto u = static_cast<unsigned char>(b);
    out += digits[u >> 4];
    out += digits[u & 0x0F];
  }
  return out;
}

std::expected<std::string, os::Error> md5Hex(std::initializer_list<std::string_view> parts) {
  auto digest = md5(parts);
  if (!digest) return digest;
  return toHex(*digest);
}

// Strongest first: any binding to the channel before none, then the longer hash.
constexpr Mechanism scramByStrength[] = {
    Mechanism::scramSha512Plus, Mechanism::scramSha256Plus, Mechanism::scramSha1Plus,
    Mechanism::scramSha512,     Mechanism::scramSha256,     Mechanism::scramSha1,
};

bool offers(std::span<const std::string> offered, Mechanism mechanism) {
  return std::ranges::find(offered, MechanismName(mechanism)) != offered.end();
}

}  // namespace

std::string_view MechanismName(Mechanism mechanism) {
  switch (mechanism) {
    case Mechanism::plain:
      return "PLAIN";
    case Mechanism::digestMd5:
      return "DIGEST-MD5";
    case Mechanism::anonymous:
      return "ANONYMOUS";
    case Mechanism::scramSha1:
      return "SCRAM-SHA-1";
    case Mechanism::scramSha256:
      return "SCRAM-SHA-256";
    case Mechanism::scramSha512:
      return "SCRAM-SHA-512";
    case Mechanism::scramSha1Plus:
      return "SCRAM-SHA-1-PLUS";
    case Mechanism::scramSha256Plus:
      return "SCRAM-SHA-256-PLUS";
    case Mechanism::scramSha512Plus:
      return "SCRAM-SHA-512-PLUS";
  }
  // Reached only by a value outside the enumeration. With no default label, compilers can warn
  // when a new mechanism lacks its name.
  return "";
}

std::optional<ScramHash> ScramHashOf(Mechanism mechanism) {
  switch (mechanism) {
    case Mechanism::scramSha1:
    case Mechanism::scramSha1Plus:
      return ScramHash::sha1;
    case Mechanism::scramSha256:
    case Mechanism::scramSha256Plus:
      return ScramHash::sha256;
    case Mechanism::scramSha512:
    case Mechanism::scramSha512Plus:
      return ScramHash::sha512;
    default:
      return std::nullopt;
  }
}

bool BindsChannel(Mechanism mechanism) {
  return mechanism == Mechanism::scramSha1Plus || mechanism == Mechanism::scramSha256Plus ||
         mechanism == Mechanism::scramSha512Plus;
}

bool ChannelBinding::usable() const {
  // A server that sent no list of types is given the benefit of the doubt, but a list that is
  // present and empty rules binding out.
  return !exporter.empty() &&
         (!serverTypes || std::ranges::find(*serverTypes, "tls-exporter") != serverTypes->end());
}

std::expected<Mechanism, os::Error> ChooseMechanism(std::span<const std::string> offered,
                                                    bool withCredentials,
                                                    const ChannelBinding& binding) {
  if (!withCredentials) {
    if (std::ranges::find(offered, MechanismName(Mechanism::anonymous)) != offered.end()) {
      return Mechanism::anonymous;
    }
    return std::unexpected(
        os::Error("ANONYMOUS authentication is not an option and username and password were not "
                  "specified"));
  }
  // Walking the server's list, not a list of our own, makes its order decide: SCRAM-SHA-512,
  // DIGEST-MD5, PLAIN gives DIGEST-MD5. The SCRAM entries are passed over here and considered only
  // after the whole list has been read.
  for (const std::string& name : offered) {
    if (name == MechanismName(Mechanism::plain)) return Mechanism::plain;
    if (name == MechanismName(Mechanism::digestMd5)) return Mechanism::digestMd5;
  }
  for (Mechanism scram : scramByStrength) {
    // Without usable channel data a -PLUS login could not be completed, so the search moves on to
    // the variants that do not bind.
    if (BindsChannel(scram) && !binding.usable()) continue;
    if (offers(offered, scram)) return scram;
  }
  std::string text = "PLAIN authentication is not an option: [";
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (i) text += ' ';
    text += offered[i];
  }
  text += ']';
  return std::unexpected(os::Error(std::move(text)));
}

std::string Gs2Header(Mechanism chosen, std::span<const std::string> offered,
                      const ChannelBinding& binding) {
  if (BindsChannel(chosen)) return "p=tls-exporter,,";
  bool plusOffered = std::ranges::any_of(
      scramByStrength, [&](Mechanism m) { return BindsChannel(m) && offers(offered, m); });
  // "y" tells the server that it seemed not to support binding, and one that does must then reject
  // the login. So when a -PLUS mechanism was offered but passed over, for example because the
  // server does not list tls-exporter, the header has to be "n,,".
  return !binding.exporter.empty() && !plusOffered ? "y,," : "n,,";
}

std::expected<void, os::Error> CheckTransport(bool withCredentials, bool encrypted) {
  if (withCredentials && !encrypted) {
    return std::unexpected(os::Error("refusing to authenticate over unencrypted TCP connection"));
  }
  return {};
}

std::string PlainResponse(std::string_view local, std::string_view password) {
  std::string out;
  out.reserve(2 + local.size() + password.size());
  // The separators are appended as single characters because a zero byte inside a string literal
  // would end it early. "ann" and "pw" give 7 bytes.
  out += '\0';
  out += local;
  out += '\0';
  out += password;
  return out;
}

std::expected<DigestChallenge, os::Error> ParseDigestChallenge(std::string_view decoded) {
  auto directives = parseDirectives(decoded);
  if (!directives) return std::unexpected(directives.error());
  DigestChallenge challenge;
  bool seenNonce = false, seenQop = false, seenCharset = false, seenAlgorithm = false;
  // RFC 2831 §2.1.1: only realm may be repeated; the client aborts on other repeats.
  auto once = [](bool& seen, const std::string& name) -> std::expected<void, os::Error> {
    if (seen) return std::unexpected(digestError("repeated directive " + name));
    seen = true;
    return {};
  };
  for (Directive& d : *directives) {
    std::expected<void, os::Error> checked;
    if (d.name == "realm") {
      challenge.realms.push_back(std::move(d.value));
    } else if (d.name == "nonce") {
      checked = once(seenNonce, d.name);
      challenge.nonce = std::move(d.value);
    } else if (d.name == "qop") {
      checked = once(seenQop, d.name);
      std::string option;
      // The index runs one past the last character so that the final option is stored as well:
      // "auth, auth-int" gives "auth" at the comma and "auth-int" at the end. White space is
      // dropped and empty options are skipped.
      for (std::size_t i = 0; i <= d.value.size(); ++i) {
        if (i == d.value.size() || d.value[i] == ',') {
          if (!option.empty()) challenge.qops.push_back(std::move(option));
          option.clear();
        } else if (!isSpace(d.value[i])) {
          option += lower(d.value[i]);
        }
      }
    } else if (d.name == "charset") {
      checked = once(seenCharset, d.name);
      challenge.utf8 = equalsIgnoringCase(d.value, "utf-8");
    } else if (d.name == "algorithm") {
      checked = once(seenAlgorithm, d.name);
      // `checked` is tested first so that a second algorithm directive is reported as repeated,
      // not as unsupported. Names that match no branch are ignored.
      if (checked && !equalsIgnoringCase(d.value, "md5-sess")) {
        return std::unexpected(digestError("unsupported algorithm " + d.value));
      }
    }
    if (!checked) return std::unexpected(checked.error());
  }
  if (!seenNonce) return std::unexpected(digestError("challenge without nonce"));
  // The default applies only when the directive is absent. One that is present but names no option
  // leaves the list empty and fails the next check.
  if (!seenQop) challenge.qops.push_back("auth");  // the default of RFC 2831 §2.1.1
  if (std::ranges::find(challenge.qops, "auth") == challenge.qops.end()) {
    return std::unexpected(digestError("server does not offer qop=auth"));
  }
  return challenge;
}

std::expected<DigestAnswer, os::Error> DigestResponse(const DigestChallenge& challenge,
                                                      const DigestAccount& account,
                                                      std::string_view cnonce) {
  // The count is fixed at one, which fits a single answer per server nonce; answering the same
  // nonce again would need a higher count.
  constexpr std::string_view nc = "00000001";
  constexpr std::string_view qop = "auth";
  // The view borrows from the challenge or the account, both of which outlive this call. The same
  // realm goes into the hash and into the message, since the server computes its hash from what it
  // is sent.
  std::string_view realm = challenge.realms.empty() ? account.domain : challenge.realms.front();
  std::string digestUri = std::string(account.service) + "/" + std::string(account.domain);

  // RFC 2831 §2.1.2.1: A1 = { H(username:realm:passwd), ":", nonce, ":", cnonce }.
  std::string user(account.local), hashRealm(realm), password(account.password);
  // Only these copies for the hash are converted. The message below sends the original user name
  // and realm, in UTF-8 as its charset directive says.
  if (challenge.utf8) {
    user = latin1IfPossible(user);
    hashRealm = latin1IfPossible(hashRealm);
    password = latin1IfPossible(password);
  }
  // The inner hash enters A1 as 16 raw bytes, not as 32 hex digits; using md5Hex here would give a
  // response the server rejects.
  auto secret = md5({user, ":", hashRealm, ":", password});
  if (!secret) return std::unexpected(secret.error());
  auto a1 = md5Hex({*secret, ":", challenge.nonce, ":", cnonce});
  if (!a1) return std::unexpected(a1.error());
  // The client's A2 starts with "AUTHENTICATE"; the server's rspauth uses A2 without it.
  auto kd = [&](std::string_view a2) -> std::expected<std::string, os::Error> {
    auto a2Hex = md5Hex({a2, digestUri});
    if (!a2Hex) return a2Hex;
    return md5Hex({*a1, ":", challenge.nonce, ":", nc, ":", cnonce, ":", qop, ":", *a2Hex});
  };
  auto response = kd("AUTHENTICATE:");
  if (!response) return std::unexpected(response.error());
  auto rspauth = kd(":");
  if (!rspauth) return std::unexpected(rspauth.error());

  DigestAnswer answer;
  std::string& out = answer.response;
  // The charset is stated only if the server gave it first, matching the choice of encoding for
  // the hash above.
  if (challenge.utf8) out += "charset=utf-8,";
  out += "username=";
  appendQuoted(out, account.local);
  out += ",realm=";
  appendQuoted(out, realm);
  out += ",nonce=";
  appendQuoted(out, challenge.nonce);
  // nc, response and qop go out as bare tokens, while the values that may hold arbitrary
  // characters are quoted and escaped.
  out += ",nc=";
  out += nc;
  out += ",cnonce=";
  appendQuoted(out, cnonce);
  out += ",digest-uri=";
  appendQuoted(out, digestUri);
  out += ",response=";
  out += *response;
  out += ",qop=";
  out += qop;
  answer.rspauth = std::move(*rspauth);
  return answer;
}

// A secret, unlike a stanza id: 128 bits from the kernel (RFC 2831 §2.1.2 asks for 64 at least).
std::string DigestCnonce() { return SecretHex(16); }

std::expected<void, os::Error> CheckRspauth(std::string_view decoded, std::string_view want) {
  auto directives = parseDirectives(decoded);
  if (!directives) return std::unexpected(directives.error());
  // Names were lowered by the parser, so "RSPAUTH" is found too, and the value may be quoted or
  // bare.
  auto found = std::ranges::find(*directives, "rspauth", &Directive::name);
  if (found == directives->end()) return std::unexpected(digestError("server sent no rspauth"));
  // The comparison is exact, including case, and `want` comes from toHex in lower case.
  if (found->value != want) return std::unexpected(digestError("server's rspauth does not match"));
  return {};
}

os::Error AuthFailure(std::string_view text, std::string_view condition) {
  return os::Error("auth failure: " + std::string(text.empty() ? condition : text));
}

}  // namespace xmpp
