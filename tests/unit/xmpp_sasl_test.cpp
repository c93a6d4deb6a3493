/*
 * Tests the SASL login steps of an XMPP client: choosing a mechanism, building PLAIN, DIGEST-MD5
 * and SCRAM messages, checking the server's proof, and the Base64 and SASLprep helpers beneath
 * them. Many tests walk a table of cases, turn each result or error into one string with the show
 * helpers, and compare that string with the wanted one. The digest tests parse a challenge before
 * answering it; the SCRAM tests start a client, answer the server's first message, then check its
 * final one. One digest test also relies on the state that the stanza id generator keeps between
 * calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/sasl.h"
#include "xmpp/base64.h"
#include "xmpp/random.h"
#include "xmpp/scram.h"
#include "test_text.h"

namespace {

using namespace std::string_literals;

// Gives errors a prefix of their own, so a failure can't be mistaken for a value with the same
// text. Since escaped quotes and escapes its argument, expected errors have to be built through
// this function too, not written out as plain literals.
std::string showError(std::string_view text) { return "error " + escaped(text); }

// Flattens a result into one string, so a table can hold successes and failures in the same column
// and a mismatch prints whichever came back. showValue runs only on success, because reading the
// value of a failed result is not allowed, and error() is read only on failure for the same
// reason.
template <class T, class Show>
std::string show(const std::expected<T, os::Error>& result, Show showValue) {
  return result ? showValue(*result) : showError(result.error().text());
}

// A void result has no value to pass to a formatter, so success becomes the fixed word "ok".
std::string show(const std::expected<void, os::Error>& result) {
  return result ? "ok" : showError(result.error().text());
}

std::string showMechanism(xmpp::Mechanism m) { return std::string(xmpp::MechanismName(m)); }

// With credentials, the first of PLAIN and DIGEST-MD5 in the server's list wins, even if
// SCRAM-SHA-1 stands before it: SCRAM-SHA-1, DIGEST-MD5, PLAIN gives DIGEST-MD5, while PLAIN,
// DIGEST-MD5 gives PLAIN. ANONYMOUS is taken only without credentials, and credentials never fall
// back to it. Names match exactly, so "plain" and "SCRAM-SHA-1 " with its trailing space count as
// unknown, and the error lists them as they were offered.
TEST(SaslMechanism, ChosenInTheServersOrder) {
  struct Case {
    std::vector<std::string> offered;
    bool withCredentials;
    // Either a mechanism name or text from showError; it is a std::string because the error text
    // is built at run time and has to be owned by the case.
    std::string want;
  };
  const Case cases[] = {
      {{"SCRAM-SHA-1", "DIGEST-MD5", "PLAIN"}, true, "DIGEST-MD5"},
      {{"PLAIN", "DIGEST-MD5"}, true, "PLAIN"},
      {{"SCRAM-SHA-1", "PLAIN", "ANONYMOUS"}, true, "PLAIN"},
      {{"ANONYMOUS", "DIGEST-MD5"}, true, "DIGEST-MD5"},
      {{"X-OAUTH2", "ANONYMOUS"},
       true,
       showError("PLAIN authentication is not an option: [X-OAUTH2 ANONYMOUS]")},
      {{"scram-sha-1", "SCRAM-SHA-1 "},
       true,
       showError("PLAIN authentication is not an option: [scram-sha-1 SCRAM-SHA-1 ]")},
      {{"plain"}, true, showError("PLAIN authentication is not an option: [plain]")},
      {{}, true, showError("PLAIN authentication is not an option: []")},
      {{"PLAIN", "ANONYMOUS"}, false, "ANONYMOUS"},
      {{"ANONYMOUS"}, false, "ANONYMOUS"},
      {{"PLAIN", "DIGEST-MD5"},
       false,
       showError("ANONYMOUS authentication is not an option and username and password were "
                 "not specified")},
      {{},
       false,
       showError("ANONYMOUS authentication is not an option and username and password were "
                 "not specified")},
  };
  for (const Case& c : cases) {
    std::string offered;
    for (const std::string& name : c.offered) offered += name + " ";
    // The trace names the failing case, since all cases share the same EXPECT line below.
    SCOPED_TRACE("offered " + offered + (c.withCredentials ? "with" : "without") + " credentials");
    EXPECT_TEXT(show(xmpp::ChooseMechanism(c.offered, c.withCredentials), showMechanism), c.want);
  }
}

// Declared ahead of its definition because the next test uses it in its trace. Both have to stay
// in this unnamed namespace, or they would name two different functions.
std::string showList(const std::vector<std::string>& list);

// TLS 1.3's tls-exporter data, as a connection would hand it over.
const std::string exporter(32, '\x5A');

// Covers the fallback to SCRAM and the GS2 flag that goes with it. The flag depends on the whole
// offer and not just on the chosen mechanism: SCRAM-SHA-256 goes with "n" when there is nothing to
// bind with, but with "y" when exporter data is at hand and the server listed no -PLUS variant.
TEST(SaslMechanism, ScramOnlyWhenNeitherPlainNorDigestAndTheStrongestFirst) {
  struct Case {
    std::vector<std::string> offered;
    // Holds the exporter data, then an optional list of binding types named by the server. In the
    // table {exporter, {}} leaves that list absent, so a -PLUS may be chosen, while {exporter,
    // types{}} is a list that is present but empty, which rules -PLUS out. Mixing the two up
    // changes the outcome from "p=tls-exporter,," to "n,,".
    xmpp::ChannelBinding binding;
    std::string want;  // mechanism and GS2 header
  };
  using types = std::vector<std::string>;
  const Case cases[] = {
      // PLAIN and DIGEST-MD5 keep their turn, in the server's order, whatever else is offered.
      {{"SCRAM-SHA-512-PLUS", "SCRAM-SHA-1", "DIGEST-MD5", "PLAIN"}, {exporter, {}}, "DIGEST-MD5"},
      {{"SCRAM-SHA-1", "DIGEST-MD5", "PLAIN"}, {exporter, {}}, "DIGEST-MD5"},
      {{"SCRAM-SHA-256", "PLAIN"}, {}, "PLAIN"},
      // Without them: any -PLUS before any plain variant, then the longer hash.
      {{"SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"}, {}, "SCRAM-SHA-512 n,,"},
      {{"SCRAM-SHA-1", "SCRAM-SHA-256"}, {}, "SCRAM-SHA-256 n,,"},
      {{"SCRAM-SHA-1", "ANONYMOUS"}, {}, "SCRAM-SHA-1 n,,"},
      {{"SCRAM-SHA-512", "SCRAM-SHA-1-PLUS"}, {exporter, {}}, "SCRAM-SHA-1-PLUS p=tls-exporter,,"},
      {{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-512-PLUS", "SCRAM-SHA-1-PLUS"},
       {exporter, {}},
       "SCRAM-SHA-512-PLUS p=tls-exporter,,"},
      {{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256", "SCRAM-SHA-1-PLUS"},
       {exporter, {}},
       "SCRAM-SHA-256-PLUS p=tls-exporter,,"},
      // TLS 1.2 or TCP: nothing to bind with; "n", so the server knows it is not a downgrade.
      {{"SCRAM-SHA-512-PLUS", "SCRAM-SHA-256"}, {}, "SCRAM-SHA-256 n,,"},
      // Could bind, but no -PLUS offered: "y", so a server whose list was stripped finds out.
      {{"SCRAM-SHA-256", "SCRAM-SHA-1"}, {exporter, {}}, "SCRAM-SHA-256 y,,"},
      // XEP-0440: a -PLUS only with a type the server names and this client has.
      {{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"},
       {exporter, types{"tls-server-end-point", "tls-exporter"}},
       "SCRAM-SHA-256-PLUS p=tls-exporter,,"},
      {{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"},
       {exporter, types{"tls-unique", "tls-server-end-point"}},
       "SCRAM-SHA-256 n,,"},
      {{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}, {exporter, types{}}, "SCRAM-SHA-256 n,,"},
      {{"SCRAM-SHA-1"}, {exporter, types{"tls-unique"}}, "SCRAM-SHA-1 y,,"},
      // Only -PLUS offered and nothing to bind with: no mechanism at all.
      {{"SCRAM-SHA-256-PLUS"},
       {},
       showError("PLAIN authentication is not an option: [SCRAM-SHA-256-PLUS]")},
      {{"SCRAM-SHA-1-PLUS"},
       {exporter, types{"tls-unique"}},
       showError("PLAIN authentication is not an option: [SCRAM-SHA-1-PLUS]")},
      {{"SCRAM-SHA-384", "SCRAM-SHA3-512"},
       {exporter, {}},
       showError("PLAIN authentication is not an option: [SCRAM-SHA-384 SCRAM-SHA3-512]")},
  };
  for (const Case& c : cases) {
    // Only whether exporter data exists goes into the trace, not its bytes. The type list is
    // dereferenced only when present, and an empty one still shows as "types []", which tells it
    // apart from an absent one.
    SCOPED_TRACE("offered " + showList(c.offered) + (c.binding.exporter.empty() ? "" : " binding") +
                 (c.binding.serverTypes ? " types " + showList(*c.binding.serverTypes) : ""));
    auto chosen = xmpp::ChooseMechanism(c.offered, true, c.binding);
    std::string got = show(chosen, showMechanism);
    // ScramHashOf yields nothing for PLAIN and DIGEST-MD5, which have no GS2 header, so for them
    // the text stays the bare mechanism name. Checking chosen first keeps a failed choice from
    // being dereferenced.
    if (chosen && xmpp::ScramHashOf(*chosen)) {
      got += " " + xmpp::Gs2Header(*chosen, c.offered, c.binding);
    }
    EXPECT_TEXT(got, c.want);
  }
}

TEST(SaslTransport, CredentialsNeedEncryption) {
  // The first argument of CheckTransport says whether credentials would be sent, the second
  // whether the connection is encrypted. Of the four combinations only (true, false) is refused.
  const std::string refused = showError("refusing to authenticate over unencrypted TCP connection");
  EXPECT_TEXT(show(xmpp::CheckTransport(true, false)), refused);
  EXPECT_TEXT(show(xmpp::CheckTransport(true, true)), "ok");
  EXPECT_TEXT(show(xmpp::CheckTransport(false, false)), "ok");  // ANONYMOUS may go in the clear
  EXPECT_TEXT(show(xmpp::CheckTransport(false, true)), "ok");
}

TEST(SaslPlain, NulSeparatedWithoutAuthorizationIdentity) {
  // The s suffix makes std::string literals that keep their length. Without it the text would end
  // at the leading NUL and the expected value would be empty. Going through escaped makes the NUL
  // bytes visible when the comparison fails.
  EXPECT_TEXT(escaped(xmpp::PlainResponse("juliet", "r0m30")), escaped("\0juliet\0r0m30"s));
  // Empty names and passwords still leave both separators in place: the message is two NUL bytes,
  // not an empty string.
  EXPECT_TEXT(escaped(xmpp::PlainResponse("", "")), escaped("\0\0"s));
}

std::string showList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + escaped(list[i]);
  return out + "]";
}

// Puts all parsed fields on one line, so a single comparison covers them together. The "utf-8"
// suffix appears only when the parser set the flag, so its absence is checked as well.
std::string showChallenge(const xmpp::DigestChallenge& c) {
  return "realms " + showList(c.realms) + " nonce " + escaped(c.nonce) + " qops " +
         showList(c.qops) + (c.utf8 ? " utf-8" : "");
}

// Shows what the parser lets through and fills in. A missing qop becomes ["auth"], realms may
// repeat and keep their order, and an empty realm is kept as an entry. Directive names and the
// algorithm, qop and charset values match without regard to case, and QOP=AUTH is stored as
// "auth". A backslash in a quoted string stands for the character after it, so \c becomes c. Stray
// commas and blanks are skipped, unknown directives are ignored, and a charset other than utf-8
// leaves the flag unset.
TEST(DigestChallenge, Parses) {
  struct Case {
    std::string_view challenge;
    std::string want;
  };
  const Case cases[] = {
      // RFC 2831 §4.
      {R"(realm="elwood.innosoft.com",nonce="OA6MG9tEQGm2hh",qop="auth",algorithm=md5-sess,)"
       R"(charset=utf-8)",
       R"(realms ["elwood.innosoft.com"] nonce "OA6MG9tEQGm2hh" qops ["auth"] utf-8)"},
      {R"(realm="a.example",nonce="n",realm="b.example")",
       R"(realms ["a.example" "b.example"] nonce "n" qops ["auth"])"},
      {R"(nonce="n\"o\\n\ce")", R"(realms [] nonce "n\"o\\nce" qops ["auth"])"},
      {R"(realm="",nonce=n)", R"(realms [""] nonce "n" qops ["auth"])"},
      {" nonce = abc , qop=\"auth-int, auth\" ,,\tcharset=UTF-8 ,",
       R"(realms [] nonce "abc" qops ["auth-int" "auth"] utf-8)"},
      {R"(NONCE="x",Algorithm=MD5-SESS,QOP=AUTH)", R"(realms [] nonce "x" qops ["auth"])"},
      {R"(nonce="x",cipher="des,3des,rc4",maxbuf=1024,stale=true,charset=iso-8859-1)",
       R"(realms [] nonce "x" qops ["auth"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.challenge));
    EXPECT_TEXT(show(xmpp::ParseDigestChallenge(c.challenge), showChallenge), c.want);
  }
}

// Errors about syntax carry the zero-based offset where parsing stopped, which may be the end of
// the input: nonce="abc is 10 bytes long and fails at byte 10 for lack of a closing quote. In
// nonce=a b the value ends at the blank, so the stray b at byte 8 is reported. Unlike realm, nonce
// and qop may not be repeated, even with equal values.
TEST(DigestChallenge, Rejects) {
  struct Case {
    std::string_view challenge;
    std::string_view want;
  };
  const Case cases[] = {
      {R"(realm="a",qop="auth")", "DIGEST-MD5: challenge without nonce"},
      {"", "DIGEST-MD5: challenge without nonce"},
      {R"(nonce="a",nonce="b")", "DIGEST-MD5: repeated directive nonce"},
      {R"(nonce="a",qop="auth",qop="auth")", "DIGEST-MD5: repeated directive qop"},
      {R"(nonce="a",algorithm=md5)", "DIGEST-MD5: unsupported algorithm md5"},
      {R"(nonce="a",qop="auth-int,auth-conf")", "DIGEST-MD5: server does not offer qop=auth"},
      {R"(nonce="abc)", "DIGEST-MD5: malformed challenge at byte 10"},
      {R"(nonce="abc\)", "DIGEST-MD5: malformed challenge at byte 11"},
      {"nonce", "DIGEST-MD5: malformed challenge at byte 5"},
      {R"(nonce="a"b)", "DIGEST-MD5: malformed challenge at byte 9"},
      {"nonce=a b", "DIGEST-MD5: malformed challenge at byte 8"},
      {"=x", "DIGEST-MD5: malformed challenge at byte 0"},
      {"nonce=,qop=auth", "DIGEST-MD5: malformed challenge at byte 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.challenge));
    EXPECT_TEXT(show(xmpp::ParseDigestChallenge(c.challenge), showChallenge), showError(c.want));
  }
}

std::string showAnswer(const xmpp::DigestAnswer& a) {
  // The second line is indented by five spaces, and the expected text in the test below is built
  // with the same layout, so both have to change together. rspauth needs no escaping because it is
  // a hex digest.
  return "response " + escaped(a.response) + "\n     rspauth " + a.rspauth;
}

// Expected hashes follow RFC 2831 §2.1.2.1, computed apart from this code (the first case is
// the RFC's own §4 example).
TEST(DigestResponse, HashesAndQuotesPerRfc2831) {
  struct Case {
    const char* name;
    std::string_view challenge;
    // The first two cases fill in all four members, the last being the service "imap". Cases that
    // leave it out expect a digest-uri starting with "xmpp/".
    xmpp::DigestAccount account;
    std::string_view cnonce;
    std::string_view wantResponse;
    std::string_view wantRspauth;
  };
  // The same password is hashed in different forms. With charset=utf-8, bytes C3 A9 (é) fit
  // Latin-1 and are hashed as the single byte E9; without charset they are hashed as two bytes;
  // the Cyrillic password doesn't fit and stays UTF-8. The literal is split before "cret" because
  // a hex escape takes in all hex digits that follow, so \xA9c would be read as one escape.
  const Case cases[] = {
      {"RFC 2831 example",
       R"(realm="elwood.innosoft.com",nonce="OA6MG9tEQGm2hh",qop="auth",algorithm=md5-sess,)"
       R"(charset=utf-8)",
       {"chris", "elwood.innosoft.com", "secret", "imap"},
       "OA6MHXh6VqTrRk",
       R"(charset=utf-8,username="chris",realm="elwood.innosoft.com",nonce="OA6MG9tEQGm2hh",)"
       R"(nc=00000001,cnonce="OA6MHXh6VqTrRk",digest-uri="imap/elwood.innosoft.com",)"
       R"(response=d388dad90d4bbd760a152321f2143af7,qop=auth)",
       "ea40f60335c427b5527b84dbabcdfffd"},
      {"first of several realms",
       R"(realm="elwood.innosoft.com",realm="other.example",nonce="OA6MG9tEQGm2hh",)"
       R"(qop="auth",algorithm=md5-sess,charset=utf-8)",
       {"chris", "elwood.innosoft.com", "secret", "imap"},
       "OA6MHXh6VqTrRk",
       R"(charset=utf-8,username="chris",realm="elwood.innosoft.com",nonce="OA6MG9tEQGm2hh",)"
       R"(nc=00000001,cnonce="OA6MHXh6VqTrRk",digest-uri="imap/elwood.innosoft.com",)"
       R"(response=d388dad90d4bbd760a152321f2143af7,qop=auth)",
       "ea40f60335c427b5527b84dbabcdfffd"},
      {"no realm offered: the domain, service xmpp",
       R"(nonce="3843195629",qop="auth",algorithm=md5-sess)",
       {.local = "juliet", .domain = "example.com", .password = "r0m30"},
       "5a2c0de6",
       R"(username="juliet",realm="example.com",nonce="3843195629",nc=00000001,)"
       R"(cnonce="5a2c0de6",digest-uri="xmpp/example.com",)"
       R"(response=742aecd3b0ff8482d4adc25911327a3b,qop=auth)",
       "3f40bbe786db80027043ea40defc19de"},
      {"charset=utf-8 hashes a Latin-1 password as ISO 8859-1",
       R"(nonce="n1",charset=utf-8,algorithm=md5-sess)",
       {.local = "juliet",
        .domain = "example.com",
        .password = "s\xC3\xA9"
                    "cret"},
       "c1",
       R"(charset=utf-8,username="juliet",realm="example.com",nonce="n1",nc=00000001,)"
       R"(cnonce="c1",digest-uri="xmpp/example.com",)"
       R"(response=c58ea7ecd5fc1a016f2826bfdd9aa5ca,qop=auth)",
       "42f640829d741fcdb8be1119a3476c33"},
      {"without charset the password's bytes are hashed as they are",
       R"(nonce="n1",algorithm=md5-sess)",
       {.local = "juliet",
        .domain = "example.com",
        .password = "s\xC3\xA9"
                    "cret"},
       "c1",
       R"(username="juliet",realm="example.com",nonce="n1",nc=00000001,)"
       R"(cnonce="c1",digest-uri="xmpp/example.com",)"
       R"(response=725ba553ecdbc461628aeb016dabecc9,qop=auth)",
       "9aa5d25edff06c21c131d74423a1184c"},
      {"charset=utf-8 keeps a password beyond Latin-1 in UTF-8",
       R"(nonce="n1",charset=utf-8,algorithm=md5-sess)",
       {.local = "juliet",
        .domain = "example.com",
        .password = "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"},
       "c1",
       R"(charset=utf-8,username="juliet",realm="example.com",nonce="n1",nc=00000001,)"
       R"(cnonce="c1",digest-uri="xmpp/example.com",)"
       R"(response=005aa61e3dd4528b3e3b50efba43eae4,qop=auth)",
       "3b7bc02645fa09289f4ca2fe64c745ad"},
      {"quotes and backslashes: escaped on the wire, raw in the hash",
       R"(realm="ex\\am\"ple",nonce="n\"o\\nce",algorithm=md5-sess)",
       {.local = R"(ju"li\et)", .domain = "example.com", .password = "pw"},
       "c1",
       R"(username="ju\"li\\et",realm="ex\\am\"ple",nonce="n\"o\\nce",nc=00000001,)"
       R"(cnonce="c1",digest-uri="xmpp/example.com",)"
       R"(response=39b13dad7cad791c4f91ba66ff2a98e1,qop=auth)",
       "9523e6fd2825c98b325f073b6f58018f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto challenge = xmpp::ParseDigestChallenge(c.challenge);
    // ASSERT rather than EXPECT, because the challenge is dereferenced below and a failed parse
    // has no value to read.
    ASSERT_TRUE(challenge) << challenge.error().text();
    std::string want =
        "response " + escaped(c.wantResponse) + "\n     rspauth " + std::string(c.wantRspauth);
    EXPECT_TEXT(show(xmpp::DigestResponse(*challenge, c.account, c.cnonce), showAnswer), want);
  }
}

// The proof is accepted as a bare token or a quoted string, and one changed final digit is enough
// to refuse it. An absent directive and an empty value give different errors: "rspauth=" is a
// syntax error at byte 8, the end of the input.
TEST(DigestRspauth, MustMatchTheServersProof) {
  const std::string want = "ea40f60335c427b5527b84dbabcdfffd";
  struct Case {
    std::string_view decoded;
    std::string result;
  };
  const Case cases[] = {
      {"rspauth=ea40f60335c427b5527b84dbabcdfffd", "ok"},
      {R"(rspauth="ea40f60335c427b5527b84dbabcdfffd")", "ok"},
      {"rspauth=ea40f60335c427b5527b84dbabcdfffe",
       showError("DIGEST-MD5: server's rspauth does not match")},
      {"rspauth=", showError("DIGEST-MD5: malformed challenge at byte 8")},
      {R"(nonce="x")", showError("DIGEST-MD5: server sent no rspauth")},
      {"", showError("DIGEST-MD5: server sent no rspauth")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.decoded));
    EXPECT_TEXT(show(xmpp::CheckRspauth(c.decoded, want)), c.result);
  }
}

// Checks the form and that two calls differ: 32 lower-case hex digits, which is 128 bits. How
// predictable the value is gets its own test below.
TEST(DigestCnonce, FreshHexEachTime) {
  std::string first = xmpp::DigestCnonce();
  std::string second = xmpp::DigestCnonce();
  for (const std::string& cnonce : {first, second}) {
    EXPECT_EQ(cnonce.size(), 32u) << cnonce;
    EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos) << cnonce;
  }
  EXPECT_NE(first, second);
}

namespace {

// SplitMix64's output function and its inverse: a stanza id gives away the generator's state.
constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t mixA = 0xBF58476D1CE4E5B9ULL, mixB = 0x94D049BB133111EBULL;

// Finds the multiplicative inverse modulo 2^64 by relying on unsigned wraparound. The argument
// must be odd, as even numbers have no inverse. An odd number times itself is 1 modulo 8, so the
// starting guess is right in its low 3 bits; the steps then give 6, 12, 24, 48 and 96 bits, so
// five are enough and the sixth changes nothing.
std::uint64_t inverseOf(std::uint64_t odd) {
  std::uint64_t x = odd;  // Newton's iteration doubles the correct low bits each step
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}
// Undoes z = x ^ (x >> by). The top by bits of z already equal those of x, and each pass makes the
// next by bits right. For 31 that is 31 bits at the start, 62 after one pass and all 64 after two;
// the loop runs three times. by must lie between 1 and 63, since zero would divide by zero.
std::uint64_t unshift(std::uint64_t z, int by) {
  std::uint64_t x = z;
  for (int i = 0; i < 64 / by + 1; ++i) x = z ^ (x >> by);
  return x;
}
// Each step can be reversed: a xor with a right shift loses nothing, and multiplying by an odd
// constant is one-to-one modulo 2^64. This is why an output reveals the exact state it came from.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * mixA;
  z = (z ^ (z >> 27)) * mixB;
  return z ^ (z >> 31);
}
// Runs the steps of mix backwards, last one first, so the shifts come as 31, 27, 30. A change to a
// shift or constant in mix has to be made here too.
std::uint64_t unmix(std::uint64_t z) {
  z = unshift(z, 31) * inverseOf(mixB);
  z = unshift(z, 27) * inverseOf(mixA);
  return unshift(z, 30);
}
std::string hex16(std::uint64_t v) {
  // Sixteen digits plus the terminating NUL. The zero padding matters because the result is
  // compared as text with ids and with 16-character halves of a nonce.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
  return out;
}

}  // namespace

// Rebuilds the generator's state from one id, proves the rebuilt state is right by predicting the
// next id, then checks that the cnonce contains none of the ids that would follow. Without the
// middle step the test would pass for no reason once the generator changed.
TEST(DigestCnonce, OneCapturedStanzaIdDoesNotPredictIt) {
  // Ids are fresh, not secret: from one id the next is known (this thread's generator).
  std::uint64_t state = unmix(std::stoull(xmpp::RandomId(), nullptr, 16));
  // The assertion also advances state by one step, which the loop below depends on, so it can't be
  // dropped or moved. No other code on this thread may draw an id between the two RandomId calls.
  ASSERT_EQ(xmpp::RandomId(), hex16(mix(state += golden))) << "the id generator changed";
  std::string cnonce = xmpp::DigestCnonce();
  ASSERT_EQ(cnonce.size(), 32u);
  // Tries the next four outputs against both halves, in case the cnonce were made of two ids or
  // drew a few values first. The sum wraps modulo 2^64, just as the generator's counter does.
  for (std::uint64_t k = 1; k <= 4; ++k) {
    std::string id = hex16(mix(state + k * golden));
    EXPECT_NE(cnonce.substr(0, 16), id) << "half of the nonce is a predictable id";
    EXPECT_NE(cnonce.substr(16), id) << "half of the nonce is a predictable id";
  }
}

// The first cases are RFC 5802 §5 and RFC 7677 §3; the others were computed apart from this
// code (Python's hashlib.pbkdf2_hmac and hmac) on the same inputs.
TEST(Scram, ClientMessagesAndServerSignature) {
  constexpr std::string_view sha1First =
      "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096";
  constexpr std::string_view sha256First =
      "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
  std::string binding;
  // Bytes 0 to 31 stand in for exporter data. Behind the 16 bytes of "p=tls-exporter,," they make
  // 48 bytes, hence 64 Base64 characters in c= without padding. The zero byte at the front would
  // also show up any code that treats the data as a C string.
  for (int b = 0; b < 32; ++b) binding += static_cast<char>(b);
  struct Case {
    const char* name;
    xmpp::ScramHash hash;
    std::string gs2Header, binding;
    std::string_view user, password, nonce, serverFirst;
    std::string_view wantFirst, wantFinal, wantVerifier;
  };
  // In the case with the escaped name, a comma is sent as =2C and an equals sign as =3D, since
  // both have a meaning in SCRAM's syntax: a,b=c becomes a=2Cb=3Dc. Its proof differs from the
  // first case although the password is prepared to the same "pencil", because the user name is
  // part of the signed message.
  const Case cases[] = {
      {"RFC 5802 SCRAM-SHA-1", xmpp::ScramHash::sha1, "n,,", "", "user", "pencil",
       "fyko+d2lbbFgONRv9qkxdawL", sha1First, "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
       "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
       "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
      {"RFC 7677 SCRAM-SHA-256", xmpp::ScramHash::sha256, "n,,", "", "user", "pencil",
       "rOprNGfwEbeRWgbNEkqO", sha256First, "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
       "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
       "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
       "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
      {"SCRAM-SHA-512", xmpp::ScramHash::sha512, "n,,", "", "user", "pencil",
       "rOprNGfwEbeRWgbNEkqO", sha256First, "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
       "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
       "p=gMGXRcevScNtxZ6/8lQYpGtnsNAc3mGcmNomv+xnoOMw+3R2xNJdMNnzMlTN8PPC6wdp6dybEmDYXYTxwnYPJQ==",
       "v=ZQnYEgWQMFmmsM8aQMF0nDDCy/"
       "AgCzkwk8CmMZYcMg0vSVlKDanekLtifDSeVGT4+5ZxXnJq199RVG2rR7N7Zw=="},
      {"flag y: the header is in c= and in the proof", xmpp::ScramHash::sha256, "y,,", "", "user",
       "pencil", "rOprNGfwEbeRWgbNEkqO", sha256First, "y,,n=user,r=rOprNGfwEbeRWgbNEkqO",
       "c=eSws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
       "p=FoqiHTtQEDE8lz1CdaEe3tK4mS+iMDTl77SPyDS53DY=",
       "v=dI4KpiQJwBr1+V+K6U1dA6l6I4I9DUNXWND4pcpRU3U="},
      {"tls-exporter: the binding data follows the header in c=", xmpp::ScramHash::sha256,
       "p=tls-exporter,,", binding, "user", "pencil", "rOprNGfwEbeRWgbNEkqO", sha256First,
       "p=tls-exporter,,n=user,r=rOprNGfwEbeRWgbNEkqO",
       "c=cD10bHMtZXhwb3J0ZXIsLAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f,"
       "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
       "p=QC6CS20quADQRb3mT99YUH+n3VJxUvzuK0K0E1Vrs2M=",
       "v=2GiAgapEppLVlUXbxUDksL3VgYHzuqiK5tR4mhJGgvs="},
      {"escaped name; the password's soft hyphen is mapped to nothing", xmpp::ScramHash::sha1,
       "n,,", "", "a,b=c", "pen\u00ADcil", "fyko+d2lbbFgONRv9qkxdawL", sha1First,
       "n,,n=a=2Cb=3Dc,r=fyko+d2lbbFgONRv9qkxdawL",
       "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=rfRbtneupsbfBiaYPVK8I6SvYFw=",
       "v=0P28BcDjbdv4vem02e1zgucpLRo="},
      {"an extension after the count is part of the signed message", xmpp::ScramHash::sha256, "n,,",
       "", "user", "pencil", "rOprNGfwEbeRWgbNEkqO",
       "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096,"
       "d=ext",
       "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
       "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
       "p=pbulKrBWsKW1q0MxbxOSr+nOQVtijayURbx8FSd5pgU=",
       "v=bi2E+LCBBICmYe7kML7NlLy0l+ufEMEpwt/pDfRAWjE="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = xmpp::ScramStart(c.hash, c.gs2Header, c.binding, c.user, std::string(c.nonce));
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_TEXT(escaped(client->First()), escaped(c.wantFirst));
    auto proof = xmpp::ScramAnswer(*client, c.serverFirst, c.password);
    ASSERT_TRUE(proof) << proof.error().text();
    EXPECT_TEXT(proof->clientFinal, std::string(c.wantFinal));
    // ScramAnswer returns the expected signature as raw bytes, so it is encoded and given its "v="
    // prefix to compare with the text a server would send. The next line passes the same text
    // through the real check.
    EXPECT_TEXT("v=" + xmpp::Base64Encode(proof->serverSignature), std::string(c.wantVerifier));
    EXPECT_TEXT(show(xmpp::ScramCheckFinal(c.wantVerifier, proof->serverSignature)), "ok");
  }
}

// A single client serves all cases, so a refused message has to leave it usable for the next. Its
// nonce is "abc", which the server's nonce must start with and then extend: "abcdef" is fine,
// while "abc" alone, "ab" and "xyzabc" are refused.
TEST(Scram, ServerFirstMessageRefused) {
  auto client = xmpp::ScramStart(xmpp::ScramHash::sha1, "n,,", "", "user", "abc");
  ASSERT_TRUE(client) << client.error().text();
  struct Case {
    std::string_view serverFirst;
    std::string_view want;
  };
  // The count 18446744073709551617 is 2^64 + 1 and would wrap to 1 in 64 bits, so the error must
  // show it in full as out of range. Counts too low, too high or too long are range errors, while
  // a leading zero, a sign, an empty value or a trailing newline is malformed. The order r, s, i
  // is fixed: the same fields with i before s are refused.
  const Case cases[] = {
      {"r=abcdef,s=QSXCR+Q6sek8bf92,i=4095",
       "SCRAM: iteration count 4095 is outside 4096 to 1000000"},
      {"r=abcdef,s=QSXCR+Q6sek8bf92,i=1000001",
       "SCRAM: iteration count 1000001 is outside 4096 to 1000000"},
      {"r=abcdef,s=QSXCR+Q6sek8bf92,i=18446744073709551617",
       "SCRAM: iteration count 18446744073709551617 is outside 4096 to 1000000"},
      {"r=abcdef,s=QSXCR+Q6sek8bf92,i=9999999999999999999999999",
       "SCRAM: iteration count 99999999999999999999... is outside 4096 to 1000000"},
      {"r=abcdef,s=QSXCR+Q6sek8bf92,i=1", "SCRAM: iteration count 1 is outside 4096 to 1000000"},
      {"r=abcdef,s=QSXCR+Q6sek8bf92,i=04096", "SCRAM: malformed iteration count 04096"},
      {"r=abcdef,s=QSXCR+Q6sek8bf92,i=-4096", "SCRAM: malformed iteration count -4096"},
      {"r=abcdef,s=QSXCR+Q6sek8bf92,i=", "SCRAM: malformed iteration count \"\""},
      {"r=abcdef,s=QSXCR+Q6sek8bf92,i=4096\n", "SCRAM: malformed iteration count \"4096\\n\""},
      {"r=xyzabc,s=QSXCR+Q6sek8bf92,i=4096",
       "SCRAM: the server's nonce does not extend the client's"},
      {"r=ab,s=QSXCR+Q6sek8bf92,i=4096", "SCRAM: the server's nonce does not extend the client's"},
      {"r=abc,s=QSXCR+Q6sek8bf92,i=4096", "SCRAM: the server's nonce does not extend the client's"},
      {"r=abc d,s=QSXCR+Q6sek8bf92,i=4096",
       "SCRAM: the server's nonce does not extend the client's"},
      {"r=abcdef,s=,i=4096", "SCRAM: the server sent no valid salt"},
      {"r=abcdef,s=QSX!,i=4096", "SCRAM: the server sent no valid salt"},
      {"m=ext,r=abcdef,s=QSXCR+Q6sek8bf92,i=4096",
       "SCRAM: the server demands an extension (m=) this client lacks"},
      {"r=abcdef,i=4096,s=QSXCR+Q6sek8bf92", "SCRAM: malformed server-first-message"},
      {"r=abcdef,s=QSXCR+Q6sek8bf92", "SCRAM: malformed server-first-message"},
      {"", "SCRAM: malformed server-first-message"},
      {"e=other-error", "SCRAM: malformed server-first-message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.serverFirst));
    auto proof = xmpp::ScramAnswer(*client, c.serverFirst, "pencil");
    // Should a bad message be accepted, the client's answer becomes the compared text, so the
    // failure shows what would have been sent.
    EXPECT_TEXT(proof ? "ok " + proof->clientFinal : showError(proof.error().text()),
                showError(c.want));
  }
}

// The raw signature is 20 bytes long. The value ending in KA= differs from the right one in a
// single bit of the last byte, and the shorter one is a correct 18-byte prefix; both must fail. An
// empty or undecodable v= counts as a wrong signature, not as a missing one. Extensions after the
// signature are ignored, and control characters in the server's error are escaped before they
// reach the message.
TEST(Scram, ServerFinalMessageChecked) {
  auto want = xmpp::Base64Decode("rmF9pqV8S7suAoZWja4dJRkFsKQ=");
  ASSERT_TRUE(want);
  struct Case {
    std::string_view serverFinal;
    std::string result;
  };
  const Case cases[] = {
      {"v=rmF9pqV8S7suAoZWja4dJRkFsKQ=", "ok"},
      {"v=rmF9pqV8S7suAoZWja4dJRkFsKQ=,x=extension", "ok"},
      {"v=rmF9pqV8S7suAoZWja4dJRkFsKA=",
       showError("SCRAM: the server's signature is wrong: it does not know the password")},
      {"v=rmF9pqV8S7suAoZWja4dJRkF",
       showError("SCRAM: the server's signature is wrong: it does not know the password")},
      {"v=", showError("SCRAM: the server's signature is wrong: it does not know the password")},
      {"v=!!!!",
       showError("SCRAM: the server's signature is wrong: it does not know the password")},
      {"", showError("SCRAM: the server sent no signature")},
      {"x=rmF9pqV8S7suAoZWja4dJRkFsKQ=", showError("SCRAM: the server sent no signature")},
      {"e=channel-bindings-dont-match",
       showError("SCRAM: the server refused: channel-bindings-dont-match")},
      {"e=no\x1b[2Jway", showError("SCRAM: the server refused: \"no\\x1b[2Jway\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.serverFinal));
    EXPECT_TEXT(show(xmpp::ScramCheckFinal(c.serverFinal, *want)), c.result);
  }
}

// RFC 4013 §3's examples, and the faults SASLprep refuses; a stored string (the password) also
// refuses an unassigned code point, a query (the user name) lets it through.
TEST(Scram, SaslPrepOfPasswordAndUserName) {
  struct Case {
    std::string text;
    // Selects the strict treatment. U+0237 appears in the table with both settings: refused as
    // unassigned when true, passed through unchanged when false.
    bool stored;
    std::string want;
  };
  const Case cases[] = {
      {"I\u00ADX", true, escaped("IX")},  // soft hyphen mapped to nothing
      {"user", true, escaped("user")},
      {"USER", true, escaped("USER")},     // no case folding
      {"\u00AA", true, escaped("a")},      // NFKC
      {"\u2168", true, escaped("IX")},     // NFKC
      {"a\u00A0b", true, escaped("a b")},  // non-ASCII space mapped to space
      {"\x07", true, showError("SCRAM: the password fails SASLprep: a prohibited character")},
      {"\u06271", true,
       showError("SCRAM: the password fails SASLprep: right-to-left text out of order "
                 "(RFC 3454 §6)")},
      {"\U000E0001", true, showError("SCRAM: the password fails SASLprep: a prohibited character")},
      {"x\u0237", true, showError("SCRAM: the password fails SASLprep: an unassigned code point")},
      {"x\u0237", false, escaped("x\u0237")},
      {"\xFF\xFE", true, showError("SCRAM: the password fails SASLprep: not UTF-8")},
      {"a\0b"s, true, showError("SCRAM: the password fails SASLprep: a NUL character")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.text) + (c.stored ? " stored" : " query"));
    EXPECT_TEXT(show(xmpp::SaslPrep(c.text, "the password", c.stored),
                     [](const std::string& s) { return escaped(s); }),
                c.want);
  }
}

// The name is prepared when the client is created, so a bad one yields no client and therefore no
// first message that could go out.
TEST(Scram, AUserNameThatFailsSaslPrepIsNeverSent) {
  auto client = xmpp::ScramStart(xmpp::ScramHash::sha256, "n,,", "", "bo\x07t", "abc");
  EXPECT_TEXT(client ? client->First() : showError(client.error().text()),
              showError("SCRAM: the user name fails SASLprep: a prohibited character"));
}

// The same checks as for the digest nonce: 32 lower-case hex digits, and two calls that differ.
// Hex digits also contain no comma, which would end the r= field early.
TEST(Scram, NonceIsFreshSecretHex) {
  std::string first = xmpp::ScramNonce(), second = xmpp::ScramNonce();
  for (const std::string& nonce : {first, second}) {
    EXPECT_EQ(nonce.size(), 32u) << nonce;
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
  }
  EXPECT_NE(first, second);
}

// Each pair is checked in both directions. The bytes 00 FF FE split into the 6-bit groups 0, 15,
// 63 and 62, giving "AP/+", so the two characters that differ from the URL-safe alphabet are both
// covered.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\x00\xFF\xFE"s, "AP/+"},
      {"\0juliet\0r0m30"s, "AGp1bGlldAByMG0zMA=="},
  };
  auto showBytes = [](const std::string& bytes) { return escaped(bytes); };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.bytes));
    EXPECT_TEXT(xmpp::Base64Encode(c.bytes), c.text);
    EXPECT_TEXT(show(xmpp::Base64Decode(c.text), showBytes), escaped(c.bytes));
  }
}

// Dropping 0, 1 or 2 bytes from the front leaves 256, 255 and 254 bytes, which need two, no and
// one padding character.
TEST(Base64, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t cut = 0; cut < 3; ++cut) {  // every length modulo 3
    std::string bytes = all.substr(cut);
    auto decoded = xmpp::Base64Decode(xmpp::Base64Encode(bytes));
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_TEXT(escaped(*decoded), escaped(bytes));
  }
}

// XMPP sends a lone "=" for data that is present but empty, so it decodes to an empty string
// although it is not valid Base64. Blanks and line breaks are skipped wherever they stand, even
// inside the data.
TEST(Base64, DecodeAcceptsEmptyMarkerAndWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      {"=", escaped("")},
      {" = ", escaped("")},
      {"Zm9v\r\nYmFy", escaped("foobar")},
      {" Zg== \n", escaped("f")},
  };
  auto showBytes = [](const std::string& bytes) { return escaped(bytes); };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.text));
    EXPECT_TEXT(show(xmpp::Base64Decode(c.text), showBytes), c.want);
  }
}

// Offsets count bytes of the text as given, skipped white space included, so "Zm9v Zg" fails at 7,
// its full length. In "Zh==" the h has value 33, binary 100001; only its top two bits belong to
// the data byte and the rest must be zero, so it is refused at byte 1. Accepting such text would
// let several strings decode to the same bytes.
TEST(Base64, DecodeRejectsMalformed) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"Zm9", "invalid base64 at byte 3"},    // not a whole quad
      {"Zm9v!", "invalid base64 at byte 4"},  // outside the alphabet
      {"Zm-_", "invalid base64 at byte 2"},   // the URL-safe alphabet is another encoding
      {"Z===", "invalid base64 at byte 1"},   // at most two pads
      {"==", "invalid base64 at byte 0"},
      {"Zg=v", "invalid base64 at byte 3"},      // data after a pad
      {"Zg==Zg==", "invalid base64 at byte 4"},  // data after the padded end
      {"Zh==", "invalid base64 at byte 1"},      // bits beyond the data set
      {"Zm9=", "invalid base64 at byte 2"},
      {"Zm9v Zg", "invalid base64 at byte 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.text));
    EXPECT_TEXT(show(xmpp::Base64Decode(c.text), [](const std::string& b) { return escaped(b); }),
                showError(c.want));
  }
}

// The server's own text wins over the condition name when it isn't empty. With both empty the
// message is just the prefix, trailing space included.
TEST(SaslFailure, TextElseCondition) {
  EXPECT_TEXT(xmpp::AuthFailure("", "not-authorized").text(), "auth failure: not-authorized");
  EXPECT_TEXT(xmpp::AuthFailure("Wrong password", "not-authorized").text(),
              "auth failure: Wrong password");
  EXPECT_TEXT(xmpp::AuthFailure("", "").text(), "auth failure: ");
}

}  // namespace
