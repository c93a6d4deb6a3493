/*
 * Checks, byte for byte, what the xmpp functions put on the wire, and the address and random-id
 * helpers beside them. Most tests are tables: a row gives an input and the expected text, and a
 * loop runs the rows under a trace label so that a failure names its row. The Escape tests come
 * first because the stanza tests build on the same escaping, and the cutting test uses Escape
 * itself as its reference. Random ids have no fixed expected value, so those tests check form on
 * many draws. Tests share no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "xmpp/address.h"
#include "xmpp/random.h"
#include "xmpp/stanza.h"
#include "test_text.h"

namespace {

using namespace std::string_literals;

// The texts are std::string rather than char pointers so that an input can hold a NUL byte and
// still be compared at full length.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string want;
};

// Runs a table through xmpp::Escape. The trace carries the row's name and a printable form of the
// input, since many inputs are control characters or broken UTF-8.
void expectEscapes(std::span<const EscapeCase> cases) {
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + escaped(c.text));
    EXPECT_BYTES(xmpp::Escape(c.text), c.want);
  }
}

// Tab, line feed and carriage return must leave as references because an XML parser turns the raw
// characters into spaces inside attributes, and a raw carriage return into a line feed in text.
// Escaping is not idempotent: "&amp;" becomes "&amp;amp;", so a caller must escape a text exactly
// once.
TEST(Escape, MarkupAndWhiteSpaceBecomeReferences) {
  const EscapeCase cases[] = {
      {"double quote", "\"", "&#34;"},
      {"apostrophe", "'", "&#39;"},
      {"ampersand", "&", "&amp;"},
      {"less-than", "<", "&lt;"},
      {"greater-than", ">", "&gt;"},
      {"tab", "\t", "&#x9;"},
      {"line feed", "\n", "&#xA;"},
      {"carriage return", "\r", "&#xD;"},
      {"all in a row", "a\"b'c&d<e>f\tg\nh\ri", "a&#34;b&#39;c&amp;d&lt;e&gt;f&#x9;g&#xA;h&#xD;i"},
      {"a reference is escaped again", "&amp;", "&amp;amp;"},
      {"empty", "", ""},
      {"plain ASCII", "uname -a; echo 42 % done", "uname -a; echo 42 % done"},
  };
  expectEscapes(cases);
}

TEST(Escape, CharactersOutsideXmlBecomeReplacement) {
  // The s suffix on the NUL row keeps the bytes after the NUL; a plain literal would end there.
  // The U+FFFE row is split into two literals because "\xBEb" would be read as one longer hex
  // escape. The rows sit on both sides of the limits of XML's character range, such as U+D7FF and
  // U+E000 around the surrogates.
  const EscapeCase cases[] = {
      {"NUL", "a\0b"s, "a\uFFFDb"},
      {"SOH", "\x01", "\uFFFD"},
      {"vertical tab and form feed", "\x0B\x0C", "\uFFFD\uFFFD"},
      {"unit separator", "\x1F", "\uFFFD"},
      {"DEL is an XML character", "\x7F", "\x7F"},
      {"C1 control U+0085 is an XML character", "\xC2\x85", "\xC2\x85"},
      {"U+D7FF, last before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"U+E000, first after the surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
      {"U+FFFD itself", "\uFFFD", "\uFFFD"},
      {"U+FFFE",
       "a\xEF\xBF\xBE"
       "b",
       "a\uFFFDb"},
      {"U+FFFF", "\xEF\xBF\xBF", "\uFFFD"},
      {"U+FDD0 is an XML character", "\xEF\xB7\x90", "\xEF\xB7\x90"},
      {"U+10000", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"U+10FFFF, the last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  expectEscapes(cases);
}

// Well-formed multi-byte characters pass through as raw UTF-8 instead of becoming numeric
// references, also when markup next to them is escaped.
TEST(Escape, KeepsWellFormedUtf8) {
  const EscapeCase cases[] = {
      {"Cyrillic", "Привет, мир", "Привет, мир"},
      {"Latin-1 range", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"emoji", "\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
      {"Cyrillic with markup", "<Привет & пока>", "&lt;Привет &amp; пока&gt;"},
  };
  expectEscapes(cases);
}

// One U+FFFD for each byte that begins or continues no well-formed character (Unicode
// Table 3-7); the bytes after it are read afresh.
TEST(Escape, InvalidUtf8BytesBecomeOneReplacementEach) {
  // Replacement goes by byte, not by broken sequence: E2 82 at the end gives two U+FFFD. In F0 80
  // 80 AF the second byte is outside the range F0 allows, so F0 is replaced alone, then 80, 80 and
  // AF are read afresh and replaced one by one, giving four. In C3 C3 A9 the first C3 is replaced
  // and the rest still decodes as one character.
  const EscapeCase cases[] = {
      {"lone continuation byte",
       "a\x80"
       "b",
       "a\uFFFDb"},
      {"continuation after a full character", "\xC3\xA9\xA9", "\xC3\xA9\uFFFD"},
      {"truncated sequence at the end", "ab\xE2\x82", "ab\uFFFD\uFFFD"},
      {"truncated four-byte sequence at the end", "\xF0\x9F\x98", "\uFFFD\uFFFD\uFFFD"},
      {"truncated sequence before ASCII",
       "\xE2\x82"
       "A",
       "\uFFFD\uFFFDA"},
      {"lead byte before a lead byte", "\xC3\xC3\xA9", "\uFFFD\xC3\xA9"},
      {"overlong slash", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"overlong C1 lead", "\xC1\xBF", "\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"overlong four-byte", "\xF0\x80\x80\xAF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"encoded low surrogate", "\xED\xBF\xBF", "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead byte F5", "\xF5\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"bytes FE and FF", "\xFE\xFF", "\uFFFD\uFFFD"},
      {"invalid byte between markup", "<\xFF&", "&lt;\uFFFD&amp;"},
  };
  expectEscapes(cases);
}

// Grows 12 input bytes per round to 22 output bytes, so 12,000 become 22,000. This catches text
// lost or doubled in long inputs, which the short tables can't show; the changing digit makes
// neighbouring lines differ.
TEST(Escape, LongTextKeepsEveryCharacter) {
  std::string text;
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    text += "line \xD0\x96 <";
    text += static_cast<char>('0' + i % 10);
    text += ">\n";
    want += "line \xD0\x96 &lt;";
    want += static_cast<char>('0' + i % 10);
    want += "&gt;&#xA;";
  }
  std::string got = xmpp::Escape(text);
  // Finds the first differing byte so that a failure prints 24 bytes from there instead of two
  // texts of 22,000. If one text is a prefix of the other, the index stops at the shorter one's
  // size, which substr still accepts.
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size()
                           << "; first difference at byte " << at << ": got "
                           << escaped(std::string_view(got).substr(at, 24)) << ", want "
                           << escaped(std::string_view(want).substr(at, 24));
}

// AppendEscaped escapes just the new text; markup already in the buffer must stay as it is.
TEST(Escape, AppendKeepsWhatIsThere) {
  std::string out = "<body>";
  xmpp::AppendEscaped(out, "a&b");
  EXPECT_BYTES(out, "<body>a&amp;b");
}

// Attributes are written in single quotes, so an unescaped apostrophe in the recipient would end
// the attribute early. An empty text still yields a body element with separate start and end tags.
TEST(Stanza, MessageWireForm) {
  struct Case {
    const char* name;
    std::string to, type, id, body;
    std::string want;
  };
  const Case cases[] = {
      {"markup, apostrophe and line feed in the text", "juliet@example.com", "chat",
       "0123456789abcdef", "a<b & 'c'\nd",
       "<message to='juliet@example.com' type='chat' id='0123456789abcdef' xml:lang='en'>"
       "<body>a&lt;b &amp; &#39;c&#39;&#xA;d</body></message>"},
      {"apostrophe in the recipient", "o'neil@example.com", "chat", "00000000000000ff", "hi",
       "<message to='o&#39;neil@example.com' type='chat' id='00000000000000ff' xml:lang='en'>"
       "<body>hi</body></message>"},
      {"empty text", "romeo@example.net", "chat", "ffffffffffffffff", "",
       "<message to='romeo@example.net' type='chat' id='ffffffffffffffff' xml:lang='en'>"
       "<body></body></message>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_BYTES(xmpp::Message(c.to, c.type, c.id, c.body), c.want);
  }
}

TEST(Stanza, LongMessageBodyIsCutToFitTheBound) {
  const std::string head =
      "<message to='alice@localhost' type='chat' id='0123456789abcdef' xml:lang='en'><body>";
  const std::string tail = "</body></message>";
  // Escaped body bytes that fit when nothing is cut. The marker isn't counted, because a whole
  // stanza carries none.
  const std::size_t fits = xmpp::MaxMessageBytes - head.size() - tail.size();
  auto repeat = [](std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string body;
  };
  // Each body has to outgrow the space once escaped, or the check for the marker fails. Sizes
  // after escaping matter: 60,000 line feeds become 300,000 bytes at 5 bytes each, and 30,000
  // invalid bytes become 90,000 as three-byte U+FFFD. The mix of unit lengths makes the limit fall
  // at different places within characters and references.
  const Case cases[] = {
      {"60,000 line feeds", std::string(60000, '\n')},
      {"two-byte letters", repeat("ж", 40000)},
      {"three-byte signs", repeat("€", 30000)},
      {"four-byte emoji", repeat("\xF0\x9F\x98\x80", 20000)},
      {"markup between letters", repeat("a&", 30000)},
      {"odd references", repeat("<'\"x", 20000)},
      {"invalid bytes", std::string(30000, '\xff')},
      {"one byte too many", std::string(fits + 1, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stanza = xmpp::Message("alice@localhost", "chat", "0123456789abcdef", c.body);
    // The uncut escaped text serves as the reference for what the stanza kept.
    const std::string whole = xmpp::Escape(c.body);
    // The size, head and ending checks are fatal because the subtraction that extracts the kept
    // part relies on them.
    ASSERT_LE(stanza.size(), xmpp::MaxMessageBytes);
    ASSERT_TRUE(stanza.starts_with(head)) << escaped(stanza.substr(0, 100));
    const std::string ending = std::string(xmpp::CutMarker) + tail;
    ASSERT_TRUE(stanza.ends_with(ending)) << escaped(stanza.substr(stanza.size() - 40));
    const std::string kept = stanza.substr(head.size(), stanza.size() - head.size() - ending.size());
    // What is kept is the escaped text up to a boundary of a whole character...
    ASSERT_TRUE(whole.starts_with(kept));
    // The first byte left out must not be a continuation byte, whose top two bits are 10. For a
    // two-byte letter D0 B6 cut after D0, the next byte B6 masks to 0x80 and the check fails.
    EXPECT_NE(static_cast<unsigned char>(whole[kept.size()]) & 0xC0, 0x80) << "cut inside UTF-8";
    // The last ampersand kept must be followed by its semicolon. This works because the test
    // bodies contain no semicolon of their own, so one found here closes a reference.
    std::size_t amp = kept.rfind('&');
    EXPECT_TRUE(amp == std::string::npos || kept.find(';', amp) != std::string::npos)
        << "cut inside a reference: " << escaped(kept.substr(kept.size() - 8));
    // ... and as much as fits: one more character (5 bytes at most, escaped) would not.
    EXPECT_GT(head.size() + kept.size() + 5 + ending.size(), xmpp::MaxMessageBytes);
  }
  // A stanza of exactly the bound is sent whole.
  const std::string exact = xmpp::Message("alice@localhost", "chat", "0123456789abcdef",
                                          std::string(fits, 'a'));
  // Together with the row that is one byte longer, this pins the limit as inclusive: at the bound
  // there is no marker and nothing is lost.
  EXPECT_EQ(exact, head + std::string(fits, 'a') + tail);
}

TEST(Stanza, LoginElementsWireForm) {
  // The functions take different arguments, so a row stores the finished output instead of the
  // inputs.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Absent and empty SASL data differ. In auth, no payload gives a self-closing element, while an
  // empty initial response is sent as "=". An empty later response is a self-closing element
  // without "=". The PLAIN row holds 13 bytes including two NULs, which makes 20 base64 characters
  // with two of padding. The stream header has no end tag because the stream stays open for the
  // stanzas that follow.
  const Case cases[] = {
      {"stream header", xmpp::StreamHeader("example.com"),
       "<?xml version='1.0'?><stream:stream to='example.com' xmlns='jabber:client' "
       "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>"},
      {"stream header to the empty domain of an anonymous login", xmpp::StreamHeader(""),
       "<?xml version='1.0'?><stream:stream to='' xmlns='jabber:client' "
       "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>"},
      {"stream header escapes the domain", xmpp::StreamHeader("a'b"),
       "<?xml version='1.0'?><stream:stream to='a&#39;b' xmlns='jabber:client' "
       "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>"},
      {"starttls", xmpp::StartTlsRequest(), "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"},
      {"auth PLAIN", xmpp::AuthRequest("PLAIN", "\0juliet\0r0m30"s),
       "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>"
       "AGp1bGlldAByMG0zMA==</auth>"},
      {"auth with an empty initial response", xmpp::AuthRequest("PLAIN", ""),
       "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>=</auth>"},
      {"auth ANONYMOUS without payload", xmpp::AuthRequest("ANONYMOUS", std::nullopt),
       "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='ANONYMOUS'/>"},
      {"SASL response", xmpp::SaslResponse("charset=utf-8"),
       "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>Y2hhcnNldD11dGYtOA==</response>"},
      {"empty SASL response", xmpp::SaslResponse(""),
       "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"},
      {"bind without resource", xmpp::BindRequest("5e8c0a1f"),
       "<iq type='set' id='5e8c0a1f'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>"},
      {"session", xmpp::SessionRequest("example.com", "5e8c0a1f"),
       "<iq to='example.com' type='set' id='5e8c0a1f'>"
       "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>"},
      {"presence with the defaults", xmpp::InitialPresence("xa", ""),
       "<presence xml:lang='en'><show>xa</show><status></status></presence>"},
      {"presence status escaped", xmpp::InitialPresence("dnd", "<busy> & \"away\""),
       "<presence xml:lang='en'><show>dnd</show>"
       "<status>&lt;busy&gt; &amp; &#34;away&#34;</status></presence>"},
      {"ping result", xmpp::PingResult("example.com", "c2s1"),
       "<iq to='example.com' id='c2s1' type='result'/>"},
      {"ping result escapes attributes", xmpp::PingResult("a&b", "x'y"),
       "<iq to='a&amp;b' id='x&#39;y' type='result'/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_BYTES(c.got, c.want);
  }
}

// Rejects the empty string explicitly, since find_first_not_of reports npos for it too.
bool lowerHex(const std::string& digits) {
  return !digits.empty() && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A leading zero digit comes once in 16 draws; in 1000 draws missing it is a 1e-28 chance.
constexpr int draws = 1000;

TEST(RandomId, SixteenLowerHexDigitsZeroPadded) {
  std::set<std::string> seen;
  bool sawLeadingZero = false;
  for (int i = 0; i < draws; ++i) {
    std::string id = xmpp::RandomId();
    ASSERT_EQ(id.size(), 16u) << id;
    ASSERT_TRUE(lowerHex(id)) << id;
    // The fatal length check above guarantees that there is a first digit to read.
    sawLeadingZero = sawLeadingZero || id[0] == '0';
    // With 64 uniform random bits, a repeat among 1000 draws has a chance of about 3e-14, so a
    // smaller set means the generator is at fault, not luck.
    seen.insert(id);
  }
  EXPECT_TRUE(sawLeadingZero) << "ids are not zero-padded to 16 digits";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(draws)) << "an id came twice";
}

// Unlike RandomId, this form drops leading zeros: a value of 0xabc would read "abc", not sixteen
// digits.
TEST(RandomHex64, LowerHexWithoutLeadingZeros) {
  std::set<std::string> seen;
  bool sawShort = false;
  for (int i = 0; i < draws; ++i) {
    std::string hex = xmpp::RandomHex64();
    ASSERT_TRUE(lowerHex(hex)) << hex;
    ASSERT_LE(hex.size(), 16u) << hex;
    // Zero itself is the one value that may start with a zero digit. Reading the first character
    // is fine here because lowerHex has already refused an empty string.
    ASSERT_TRUE(hex == "0" || hex[0] != '0') << hex;
    sawShort = sawShort || hex.size() < 16;
    seen.insert(hex);
  }
  EXPECT_TRUE(sawShort) << "numbers with a leading zero digit keep it";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(draws)) << "a number came twice";
}

TEST(UserName, SplitsAtFirstAt) {
  struct Case {
    std::string_view userName;
    std::string want;
  };
  // Later at signs stay in the domain, and either side may be empty. The empty name is accepted
  // with both parts empty, although it has no at sign, while a non-empty name without one is an
  // error that quotes the name.
  const Case cases[] = {
      {"juliet@example.com", "local \"juliet\" domain \"example.com\""},
      {"a@b@c", "local \"a\" domain \"b@c\""},
      {"@example.com", "local \"\" domain \"example.com\""},
      {"juliet@", "local \"juliet\" domain \"\""},
      {"", "local \"\" domain \"\""},
      {"juliet", "error \"xmpp: invalid username (want user@domain): juliet\""},
      {"juliet.example.com/res",
       "error \"xmpp: invalid username (want user@domain): juliet.example.com/res\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.userName));
    auto split = xmpp::SplitUserName(c.userName);
    // Success and failure are flattened into one string, so a row can expect either and a mismatch
    // shows which came back.
    std::string got = split ? "local " + escaped(split->local) + " domain " + escaped(split->domain)
                            : "error " + escaped(split.error().text());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace

TEST(SameAccount, BareAddressesAlikeButForAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"tally@x", "tally@x", true},          {"tally@x/r1", "Tally@X", true},
      {"TALLY@EXAMPLE.ORG/a", "tally@example.org/b", true},
      {"tally@x", "tally@x.org", false},     {"tally@x", "ally@x", false},
      {"", "", false},                       {"tally@x", "", false},
      {"Жора@x", "жора@x", false},  // beyond ASCII the server's own folding decides
  };
  for (const Case& c : cases) EXPECT_EQ(xmpp::SameAccount(c.a, c.b), c.want) << c.a << " ~ " << c.b;
}

// A resource may itself contain slashes, so the cut is at the first one: "alice@x/phone/2" has the
// resource "phone/2". Without a slash the input comes back unchanged.
TEST(BareAddress, UpToTheFirstSlash) {
  EXPECT_EQ(xmpp::BareAddress("alice@x/phone/2"), "alice@x");
  EXPECT_EQ(xmpp::BareAddress("alice@x"), "alice@x");
  EXPECT_EQ(xmpp::BareAddress(""), "");
}
