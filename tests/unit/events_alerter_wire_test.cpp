/*
 * Checks parseGreeting and wireWatcher against MariaDB server packets built by hand, with no
 * server or socket involved. greeting() builds a handshake payload and packet() frames it; the
 * first test hands bare payloads straight to parseGreeting. For the watcher, watch() plays the
 * login bytes, calls loginOver, plays the later bytes and returns the events it collected, which
 * must equal the list a case expects. The same dialogue is replayed with its reads cut in
 * different places, so the events may not depend on how the bytes arrive.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "events_alerter/mariadb/wire.h"
#include "test_text.h"

namespace events_alerter {

// A failed comparison shows the events readably, wire bytes escaped.
void PrintTo(const wireEvent& e, std::ostream* os) {
  // Indexed by the numeric value of Kind, so the order must follow the enum's. A kind added there
  // needs a name here, or printing it would read past the end of the array.
  static const char* const names[] = {"greeting", "authSwitch", "secondSwitch", "serverKey",
                                      "emptyPacket"};
  *os << names[static_cast<int>(e.kind)];
  if (e.kind == wireEvent::Kind::greeting) {
    // A greeting without an offer is a result of its own, for instance when an ERR came in its
    // place, so it prints differently from an offer whose method is empty.
    if (e.offer) {
      *os << "{" << escaped(e.offer->method) << ", " << escaped(e.offer->data)
          << (e.offer->tls ? ", TLS" : "") << "}";
    } else {
      *os << "{no offer}";
    }
  }
  // The switch events carry the method asked for and print as authSwitch{mysql_native_password};
  // an event without a method prints its bare kind.
  if (!e.method.empty()) *os << "{" << escaped(e.method) << "}";
}

}  // namespace events_alerter

namespace {

using events_alerter::greetingOffer;
using events_alerter::wireEvent;
using events_alerter::wireWatcher;
using Kind = wireEvent::Kind;
using namespace std::string_literals;

// Protocol::HandshakeV10 as MariaDB 10.11 sends it (thread id 7, nonce "#eYj.@89Tz-jP4Q{:LN$"),
// with the capabilities, the nonce's length and what follows the nonce replaced. The version
// text's "5.5.5-" is the prefix MariaDB puts before its own version for old clients.
std::string greeting(std::string_view tail, std::uint32_t caps = 0x81fff7fe,
                     unsigned char length = 21) {
  // The literal is broken after \x0a because a hex escape takes in every hex digit that follows,
  // and the version text starts with a 5. The zero added at the end terminates the version.
  std::string g = "\x0a" "5.5.5-10.11.19-MariaDB-0+deb12u1-log"s + '\0';
  // Without the s suffix the string would stop at the first zero of the thread id. Eight bytes of
  // the nonce follow the id, then a zero filler; the other twelve come after the capabilities.
  g += "\x07\0\0\0#eYj.@89"s + '\0';
  // The capabilities travel in two halves, the lower one before the character set and status, the
  // upper one after them: the default 0x81fff7fe is sent as fe f7 and later ff 81. The length
  // counts the whole nonce with its closing zero, 8 + 12 + 1 = 21.
  g += {static_cast<char>(caps), static_cast<char>(caps >> 8), '\x2d', '\x02', '\0',
        static_cast<char>(caps >> 16), static_cast<char>(caps >> 24), static_cast<char>(length)};
  // Ten filler bytes stand between the length and the second part of the nonce. The tail begins
  // right after the nonce's zero, where the method name belongs when pluginAuth is set.
  return g + std::string(10, '\0') + "Tz-jP4Q{:LN$"s + '\0' + std::string(tail);
}

// The expected nonce keeps its closing zero, which makes the 21 bytes that greeting() announces by
// default.
const std::string nonce = "#eYj.@89Tz-jP4Q{:LN$"s + '\0';
constexpr std::uint32_t pluginAuth = 1u << 19;  // CLIENT_PLUGIN_AUTH
constexpr std::uint32_t ssl = 1u << 11;         // CLIENT_SSL

// Each payload must give the method, nonce and TLS bit of its case, or no offer at all. With
// pluginAuth cleared the nonce runs to the end of the packet, so the tail "x" joins it. With a
// length of 22 and no tail the packet holds just 21 bytes of nonce, and the greeting is refused.
TEST(Greeting, OfferIsReadWhereConnectorCReadsIt) {
  struct Case {
    std::string name;
    std::string payload;
    std::optional<greetingOffer> want;
  };
  // The masks change single bits of 0x81fff7fe, which has bit 19 (pluginAuth) set and bit 11 (ssl)
  // clear. ssl << 16 is bit 27, in the upper half, and must not count as TLS. The pre-4.1 payloads
  // have a lower half alone: 2c 02 is 0x022c, without bit 11, and 2c 0a is 0x0a2c, with it.
  const std::vector<Case> cases = {
      {"MariaDB's own, as captured",
       "\x0a\x35\x2e\x35\x2e\x35\x2d\x31\x30\x2e\x31\x31\x2e\x31\x39\x2d\x4d\x61\x72\x69\x61\x44"
       "\x42\x2d\x30\x2b\x64\x65\x62\x31\x32\x75\x31\x2d\x6c\x6f\x67\x00\x07\x00\x00\x00\x23\x65"
       "\x59\x6a\x2e\x40\x38\x39\x00\xfe\xf7\x2d\x02\x00\xff\x81\x15\x00\x00\x00\x00\x00\x00\x1d"
       "\x00\x00\x00\x54\x7a\x2d\x6a\x50\x34\x51\x7b\x3a\x4c\x4e\x24\x00\x6d\x79\x73\x71\x6c\x5f"
       "\x6e\x61\x74\x69\x76\x65\x5f\x70\x61\x73\x73\x77\x6f\x72\x64\x00"s,
       greetingOffer{"mysql_native_password", nonce}},
      {"an unknown method", greeting("auth_gssapi_client"s + '\0'),
       greetingOffer{"auth_gssapi_client", nonce}},
      {"a method that ends with the packet", greeting("dialog"), greetingOffer{"dialog", nonce}},
      {"an empty name", greeting(std::string(1, '\0')), greetingOffer{"", nonce}},
      {"no method offered: the rest is nonce", greeting("x", 0x81fff7fe & ~pluginAuth),
       greetingOffer{"mysql_native_password", nonce + "x"}},
      {"pre-4.1: eight bytes of nonce",
       "\x0a" "4.0.1"s + '\0' + "\x07\0\0\0abcdefgh"s + '\0' + "\x2c\x02"s,
       greetingOffer{"mysql_old_password", "abcdefgh"s + '\0'}},
      // TLS is offered by the lower capabilities alone, whatever the rest holds.
      {"TLS offered", greeting("mysql_native_password"s + '\0', 0x81fff7fe | ssl),
       greetingOffer{"mysql_native_password", nonce, true}},
      {"TLS offered, no method", greeting("x", (0x81fff7fe | ssl) & ~pluginAuth),
       greetingOffer{"mysql_native_password", nonce + "x", true}},
      {"TLS offered before 4.1",
       "\x0a" "4.0.1"s + '\0' + "\x07\0\0\0abcdefgh"s + '\0' + "\x2c\x0a"s,
       greetingOffer{"mysql_old_password", "abcdefgh"s + '\0', true}},
      {"only the upper capabilities", greeting("dialog", 0x81fff7fe | ssl << 16),
       greetingOffer{"dialog", nonce, false}},
      {"a nonce longer than the packet", greeting("", 0x81fff7fe, 22), std::nullopt},
      {"an error instead", "\xff\x10\x04Too many connections", std::nullopt},
      {"no end to the version", "\x0a" "5.5.5-10.11", std::nullopt},
      {"cut in the nonce", "\x0a" "5.5"s + '\0' + "\x07\0\0\0#eY"s, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = events_alerter::parseGreeting(c.payload);
    // A mismatch ends the test here, so the comparisons below cannot read an offer that is absent.
    // When both sides are empty, the case is done.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->method, c.want->method) << c.name;
    EXPECT_EQ(got->tls, c.want->tls) << c.name;
    EXPECT_EQ(got->data, c.want->data) << c.name << ": got " << escaped(got->data) << ", want "
                                       << escaped(c.want->data);
  }
}

// One packet on the wire: the payload's length in three bytes, little-endian, the sequence
// number, the payload.
std::string packet(unsigned char seq, std::string_view payload) {
  // A payload of 300 bytes is 0x12c and gets the length bytes 2c 01 00. Three bytes hold at most
  // 0xffffff, so a longer payload would be framed with a wrong length.
  std::string p = {static_cast<char>(payload.size()), static_cast<char>(payload.size() >> 8),
                   static_cast<char>(payload.size() >> 16), static_cast<char>(seq)};
  return p + std::string(payload);
}

// The nonce of greeting() is the default data, so a case names it just when its greeting carries
// another one. The TLS bit is not set here, which fits greetings built without ssl.
wireEvent greeted(std::string method, std::string data = nonce) {
  return {.kind = Kind::greeting, .offer = greetingOffer{std::move(method), std::move(data)}};
}

// The offer stays empty, as it belongs to greetings. serverKey and emptyPacket are expected
// without a method too.
wireEvent event(Kind kind, std::string method = "") {
  return {.kind = kind, .method = std::move(method)};
}

// The events a watcher tells of `login`, the bytes read while the connect call runs, and of
// `after`, the bytes read once it has returned; `cut` gives the reads each part arrives in.
template <class Cut>
std::vector<wireEvent> watch(std::string_view login, std::string_view after, Cut cut) {
  // One watcher sees the whole exchange, because a header or payload cut by the end of a read has
  // to be carried over to the next take.
  wireWatcher watcher;
  std::vector<wireEvent> events;
  auto feed = [&](std::string_view part) {
    // The reads are views into the caller's login and after, which must outlive the loop.
    for (std::string_view read : cut(part)) {
      auto more = watcher.take(read);
      events.insert(events.end(), more.begin(), more.end());
    }
  };
  feed(login);
  // Has to come between the two parts, since it alone tells the watcher where the login ends.
  // Afterwards packets led by 0xfe or 0x01 give no event, while an empty packet still does.
  watcher.loginOver();
  feed(after);
  return events;
}

// An empty part still arrives as one empty read, so the watcher must bear a take of no bytes.
std::vector<std::string_view> whole(std::string_view s) { return {s}; }

std::vector<std::string_view> bytewise(std::string_view s) {
  std::vector<std::string_view> reads;
  // An empty part gives no read at all here, unlike in whole() and splitAt().
  for (std::size_t i = 0; i < s.size(); ++i) reads.push_back(s.substr(i, 1));
  return reads;
}

// Two reads, split at `at` (or where the part ends).
auto splitAt(std::size_t at) {
  return [at](std::string_view s) -> std::vector<std::string_view> {
    // Clamped so that substr never starts past the end, which would throw. Splitting 10 bytes at 3
    // gives reads of 3 and 7; splitting them at 12 gives 10 and an empty read.
    std::size_t cut = std::min(at, s.size());
    return {s.substr(0, cut), s.substr(cut)};
  };
}

// The s suffix keeps the zeros, among them the leading 0x00 that marks an OK packet.
const std::string ok = "\x00\x00\x00\x02\x00\x00\x00"s;
// 0xff leads an ERR packet, and 15 04 is the error code 0x0415, or 1045, low byte first.
const std::string accessDenied = "\xff\x15\x04#28000Access denied for user 'robot'"s;

// Both strings hold the server's packets alone. The client's replies show as gaps in the sequence
// numbers: the greeting is 0, the client's answer would be 1, and the server goes on with 2.
TEST(WireWatcher, TellsWhatTheServerSaid) {
  struct Case {
    std::string name;
    std::string login;  // read while the connect call runs
    std::string after;  // read once it has returned
    std::vector<wireEvent> want;
  };
  const std::vector<Case> cases = {
      {"native password, accepted",
       packet(0, greeting("mysql_native_password"s + '\0')) + packet(2, ok),
       "",
       {greeted("mysql_native_password")}},
      {"caching_sha2_password's fast path: its 0x01 packets are the method's own",
       packet(0, greeting("caching_sha2_password"s + '\0')) + packet(2, "\x01\x03") +
           packet(3, ok),
       "",
       {greeted("caching_sha2_password")}},
      {"sha256_password with the server's key",
       packet(0, greeting("sha256_password"s + '\0')) +
           packet(2, "\x01-----BEGIN PUBLIC KEY-----\n") + packet(4, ok),
       "",
       {greeted("sha256_password"), event(Kind::serverKey)}},
      {"caching_sha2_password's full path, its key asked for",
       packet(0, greeting("caching_sha2_password"s + '\0')) + packet(2, "\x01\x04") +
           packet(4, "\x01-----BEGIN PUBLIC KEY-----\n") + packet(6, ok),
       "",
       {greeted("caching_sha2_password"), event(Kind::serverKey)}},
      {"an unknown method, refused",
       packet(0, greeting("auth_gssapi_client"s + '\0')) + packet(2, accessDenied),
       "",
       {greeted("auth_gssapi_client")}},
      {"no method named: native password",
       packet(0, greeting("", 0x81fff7fe & ~pluginAuth)) + packet(2, ok),
       "",
       {greeted("mysql_native_password")}},
      {"pre-4.1 greeting: the old scramble",
       packet(0, "\x0a" "4.0.1"s + '\0' + "\x07\0\0\0abcdefgh"s + '\0' + "\x2c\x02"s),
       "",
       {greeted("mysql_old_password", "abcdefgh"s + '\0')}},
      {"an ERR in place of the greeting has no offer",
       packet(0, "\xff\x10\x04Too many connections"),
       "",
       {{.kind = Kind::greeting}}},
      {"a greeting too long to keep has no offer",
       packet(0, greeting(std::string(300, 'm') + '\0')),
       "",
       {{.kind = Kind::greeting}}},
      {"one switch",
       packet(0, greeting("caching_sha2_password"s + '\0')) +
           packet(2, "\xfe" "mysql_native_password"s + '\0' + nonce) + packet(4, ok),
       "",
       {greeted("caching_sha2_password"), event(Kind::authSwitch, "mysql_native_password")}},
      {"a lone 0xfe asks for the old scramble",
       packet(0, greeting("mysql_native_password"s + '\0')) + packet(2, "\xfe"),
       "",
       {greeted("mysql_native_password"), event(Kind::authSwitch, "mysql_old_password")}},
      {"a second switch",
       packet(0, greeting("mysql_native_password"s + '\0')) +
           packet(2, "\xfe" "caching_sha2_password"s + '\0' + nonce) +
           packet(4, "\xfe" "mysql_native_password"s + '\0' + nonce),
       "",
       {greeted("mysql_native_password"), event(Kind::authSwitch, "caching_sha2_password"),
        event(Kind::secondSwitch, "mysql_native_password")}},
      // Connector/C reads packets led by 0x00 or 0xff as a method's data inside
      // caching_sha2_password's dialogue and goes on: only the connect call's end ends it.
      {"an OK-led packet inside the login: every switch after it still counts",
       packet(0, greeting("caching_sha2_password"s + '\0')) + packet(2, "\0\0\0\0"s) +
           packet(3, "\xfe" "mysql_native_password"s + '\0' + nonce) +
           packet(5, "\xfe" "mysql_native_password"s + '\0' + nonce) +
           packet(7, "\xfe" "caching_sha2_password"s + '\0' + nonce),
       "",
       {greeted("caching_sha2_password"), event(Kind::authSwitch, "mysql_native_password"),
        event(Kind::secondSwitch, "mysql_native_password"),
        event(Kind::secondSwitch, "caching_sha2_password")}},
      {"an ERR-led packet inside the login: a switch after it is the second",
       packet(0, greeting("caching_sha2_password"s + '\0')) +
           packet(2, "\xfe" "mysql_native_password"s + '\0' + nonce) + packet(4, accessDenied) +
           packet(5, "\xfe" "mysql_native_password"s + '\0' + nonce),
       "",
       {greeted("caching_sha2_password"), event(Kind::authSwitch, "mysql_native_password"),
        event(Kind::secondSwitch, "mysql_native_password")}},
      {"an empty packet in place of the greeting", packet(0, ""), "", {event(Kind::emptyPacket)}},
      {"an empty packet inside the login: a switch after it still counts",
       packet(0, greeting("mysql_native_password"s + '\0')) + packet(2, "") +
           packet(3, "\xfe" "caching_sha2_password"s + '\0'),
       "",
       {greeted("mysql_native_password"), event(Kind::emptyPacket),
        event(Kind::authSwitch, "caching_sha2_password")}},
      // Column count, column, EOF (0xfe), a row, then the ERR: none of it is the login's.
      {"after the connect call: an EOF is no switch, and an ERR in mid-result, then an empty "
       "packet",
       packet(0, greeting("mysql_native_password"s + '\0')) + packet(2, ok),
       packet(1, "\x01") + packet(2, "\x03" "def\x02pm\x01t\x01t\x01v\x01v\x0c!\0") +
           packet(3, "\xfe\0\0\x22\0"s) + packet(4, "\0\0\x05hello"s) +
           packet(5, "\xff\x25\x07#70100Query execution was interrupted") + packet(0, ""),
       {greeted("mysql_native_password"), event(Kind::emptyPacket)}},
      {"after the connect call: a switch is none",
       packet(0, greeting("mysql_native_password"s + '\0')) + packet(2, ok),
       packet(0, "\xfe" "mysql_native_password"s + '\0' + nonce) +
           packet(0, "\x01-----BEGIN PUBLIC KEY-----\n"),
       {greeted("mysql_native_password")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole lists checks the order and number of events as well, so an extra event fails
    // a case just as a missing one does.
    EXPECT_EQ(watch(c.login, c.after, whole), c.want);
    // The same events wherever a read ends: split at every byte, and one byte a read.
    for (std::size_t at = 0; at <= std::max(c.login.size(), c.after.size()); ++at) {
      // The same position cuts both login and after, and runs up to the longer of the two; the
      // shorter part then arrives whole. ASSERT stops at the first bad split instead of reporting
      // one failure per byte.
      ASSERT_EQ(watch(c.login, c.after, splitAt(at)), c.want) << "split at " << at;
    }
    EXPECT_EQ(watch(c.login, c.after, bytewise), c.want) << "one byte a read";
  }
}

// A payload of 16 MiB - 1 goes on in the next packet; an empty one after it only ends it.
TEST(WireWatcher, EmptyPacketAfterAFullOneEndsIt) {
  // An ordinary accepted login comes first, so the large packet is read after the connect call.
  std::string login = packet(0, greeting("mysql_native_password"s + '\0')) + packet(2, ok);
  // The length 0xffffff is the largest the header can hold and means that the payload continues.
  // Packet 2 is therefore its empty remainder, and packet 0 is an empty packet in its own right.
  std::string after = packet(1, std::string(0xffffff, 'x')) + packet(2, "") + packet(0, "");
  // Two empty packets are on the wire, but one event is expected: the first belongs to the full
  // packet before it.
  const std::vector<wireEvent> want = {greeted("mysql_native_password"),
                                       event(Kind::emptyPacket)};
  EXPECT_EQ(watch(login, after, whole), want);
  // Splits around the full packet's end and the empty packets' headers.
  std::size_t end = after.size() - 8;
  // An empty packet is its 4-byte header alone, so two of them take the last 8 bytes. The splits
  // fall before the last payload byte, after it, inside the first header, between the headers and
  // inside the second.
  for (std::size_t at : {end - 1, end, end + 2, end + 4, end + 6}) {
    EXPECT_EQ(watch(login, after, splitAt(at)), want) << "split at " << at;
  }
}

}  // namespace
