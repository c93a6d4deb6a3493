#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events_alerter/cells.h"
#include "events_alerter/events_alerter.h"
#include "events_alerter/mariadb.h"
#include "test_text.h"

namespace {

using events_alerter::Cell;
using events_alerter::cellText;
using events_alerter::Temporal;
using namespace std::string_literals;

struct CellCase {
  std::string name;
  Cell cell;
  std::string want;
};

void expectTexts(const std::vector<CellCase>& cases) {
  for (const auto& c : cases) {
    std::string got = cellText(c.cell);
    EXPECT_EQ(got, c.want) << c.name << ": got " << escaped(got) << ", want " << escaped(c.want);
  }
}

Temporal date(unsigned y, unsigned mo, unsigned d) {
  Temporal t;
  t.kind = Temporal::Kind::date;
  t.year = y;
  t.month = mo;
  t.day = d;
  return t;
}

Temporal dateTime(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                  unsigned long us, unsigned decimals) {
  Temporal t = date(y, mo, d);
  t.kind = Temporal::Kind::dateTime;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  t.microsecond = us;
  t.decimals = decimals;
  return t;
}

Temporal timeOfDay(bool negative, unsigned long h, unsigned mi, unsigned s, unsigned long us,
                   unsigned decimals) {
  Temporal t = dateTime(0, 0, 0, 0, mi, s, us, decimals);
  t.kind = Temporal::Kind::time;
  t.negative = negative;
  t.hour = h;
  return t;
}

TEST(CellText, NullIsTheWordNull) { expectTexts({{"NULL", std::monostate{}, "Null"}}); }

TEST(CellText, IntegersInPlainDecimal) {
  expectTexts({
      {"zero", std::int64_t{0}, "0"},
      {"TINYINT min", std::int64_t{-128}, "-128"},
      {"UNSIGNED TINYINT max", std::uint64_t{255}, "255"},
      {"INT max", std::int64_t{2147483647}, "2147483647"},
      {"BIGINT min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"BIGINT max", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {"BIGINT UNSIGNED max", std::numeric_limits<std::uint64_t>::max(),
       "18446744073709551615"},
      {"YEAR", std::uint64_t{2024}, "2024"},
      {"YEAR zero", std::uint64_t{0}, "0"},
  });
}

TEST(CellText, StringLikeCellsKeepTheirBytes) {
  expectTexts({
      {"empty string", ""s, ""},
      {"text with a quote", "it's"s, "it's"},
      {"the word Null is still text", "Null"s, "Null"},
      {"UTF-8", "\xD0\xBF\xD1\x80\xD0\xB8"s, "\xD0\xBF\xD1\x80\xD0\xB8"},
      {"blob with NUL and 0xFF", "\x00\xFF\x00"s, "\x00\xFF\x00"s},
      {"DECIMAL as sent", "-12.340"s, "-12.340"},
      {"BIT(8) b'10000001'", "\x81"s, "\x81"},
      {"SET", "x,y"s, "x,y"},
      {"JSON", "{\"a\": 1}"s, "{\"a\": 1}"},
  });
}

TEST(CellText, DatesAndTimesInSqlLayout) {
  expectTexts({
      {"DATE", date(2024, 2, 29), "2024-02-29"},
      {"DATE early year", date(33, 1, 2), "0033-01-02"},
      {"zero DATE", date(0, 0, 0), "0000-00-00"},
      {"DATETIME(0)", dateTime(2024, 2, 29, 13, 4, 5, 0, 0), "2024-02-29 13:04:05"},
      {"DATETIME(0) ignores stray microseconds", dateTime(2024, 2, 29, 13, 4, 5, 999, 0),
       "2024-02-29 13:04:05"},
      {"DATETIME(6)", dateTime(2024, 2, 29, 13, 14, 15, 123456, 6),
       "2024-02-29 13:14:15.123456"},
      {"DATETIME(6) small fraction", dateTime(2024, 2, 29, 13, 14, 15, 7, 6),
       "2024-02-29 13:14:15.000007"},
      {"DATETIME(3)", dateTime(2024, 2, 29, 13, 14, 15, 500000, 3), "2024-02-29 13:14:15.500"},
      {"TIMESTAMP(2)", dateTime(1999, 12, 31, 23, 59, 59, 250000, 2),
       "1999-12-31 23:59:59.25"},
      {"decimals not fixed (31)", dateTime(2024, 1, 1, 0, 0, 0, 5, 31), "2024-01-01 00:00:00"},
      {"zero DATETIME", dateTime(0, 0, 0, 0, 0, 0, 0, 0), "0000-00-00 00:00:00"},
      {"zero DATETIME(6)", dateTime(0, 0, 0, 0, 0, 0, 0, 6), "0000-00-00 00:00:00.000000"},
      {"TIME", timeOfDay(false, 5, 6, 7, 0, 0), "05:06:07"},
      {"TIME zero", timeOfDay(false, 0, 0, 0, 0, 0), "00:00:00"},
      {"TIME beyond a day", timeOfDay(false, 100, 0, 0, 100000, 1), "100:00:00.1"},
      {"TIME min", timeOfDay(true, 838, 59, 59, 0, 0), "-838:59:59"},
      {"TIME(6) min", timeOfDay(true, 838, 59, 59, 0, 6), "-838:59:59.000000"},
      {"TIME(6) negative below an hour", timeOfDay(true, 0, 0, 1, 500000, 6),
       "-00:00:01.500000"},
  });
}

TEST(CellText, FloatsInShortestForm) {
  const double inf = std::numeric_limits<double>::infinity();
  expectTexts({
      {"FLOAT 0.1 at its own precision", 0.1f, "0.1"},
      {"FLOAT 1.1", 1.1f, "1.1"},
      {"DOUBLE 0.1", 0.1, "0.1"},
      {"DOUBLE 1/3", 1.0 / 3, "0.3333333333333333"},
      {"one million takes the exponent", 1e6, "1e+06"},
      {"just below a million stays plain", 999999.0, "999999"},
      {"123456", 123456.0, "123456"},
      {"123456.789", 123456.789, "123456.789"},
      {"1234567", 1234567.0, "1.234567e+06"},
      {"FLOAT 2^24", 16777216.0f, "1.6777216e+07"},
      {"FLOAT max", 3.4028235e+38f, "3.4028235e+38"},
      {"1e21", 1e21, "1e+21"},
      {"three-digit exponent", 1e100, "1e+100"},
      {"0.0001 stays plain", 0.0001, "0.0001"},
      {"0.00012", 0.00012, "0.00012"},
      {"1e-5 takes the exponent", 1e-5, "1e-05"},
      {"1.5e-5", 1.5e-5, "1.5e-05"},
      {"FLOAT 1.5e-5", 1.5e-5f, "1.5e-05"},
      {"smallest denormal", 5e-324, "5e-324"},
      {"DOUBLE min normal", 2.2250738585072014e-308, "2.2250738585072014e-308"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"FLOAT negative zero", -0.0f, "-0"},
      {"integral value", 100.0, "100"},
      {"negative fraction", -2.5, "-2.5"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"FLOAT NaN", std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {"+Inf", inf, "+Inf"},
      {"-Inf", -inf, "-Inf"},
      {"FLOAT -Inf", -std::numeric_limits<float>::infinity(), "-Inf"},
  });
}

TEST(ReqPrepare, ReplacesMarkersInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"query alone is unchanged", {"SELECT ? FROM t"}, "SELECT ? FROM t"},
      {"markers in order", {"a=? AND b=?", "1", "2"}, "a=1 AND b=2"},
      {"values go in plain", {"name=?", "O'Brien"}, "name=O'Brien"},
      {"extra markers stay", {"? ? ?", "x"}, "x ? ?"},
      {"extra values are ignored", {"?", "a", "b"}, "a"},
      {"a marker inside a value is not replaced", {"? ?", "q?", "z"}, "q? z"},
      {"empty value", {"[?]", ""}, "[]"},
      {"no markers", {"SELECT 1", "x"}, "SELECT 1"},
  };
  events_alerter::DbRequester db;
  for (const auto& c : cases) {
    EXPECT_EQ(db.ReqPrepare(c.parts), c.want) << c.name;
  }
}

// COM_STMT_EXECUTE payload: command 1, statement id 4, flags 1, iterations 4; with values a
// NULL bitmap of (n+7)/8, the new-params byte, 2 type bytes each and each value with its
// length prefix (1 byte below 251, 3 below 65536, 4 below 2^24).
TEST(ExecutePacket, SizeFollowsTheWireLayout) {
  struct Case {
    std::string name;
    std::vector<std::string> params;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"no values", {}, 10},
      {"one short value", {"a"}, 10 + 1 + 1 + 2 + 2},
      {"two values, one empty", {"abc", ""}, 10 + 1 + 1 + 4 + 4 + 1},
      {"250 bytes, one-byte prefix", {std::string(250, 'x')}, 10 + 1 + 1 + 2 + 1 + 250},
      {"251 bytes, three-byte prefix", {std::string(251, 'x')}, 10 + 1 + 1 + 2 + 3 + 251},
      {"65536 bytes, four-byte prefix", {std::string(65536, 'x')},
       10 + 1 + 1 + 2 + 4 + 65536},
      {"eight values, one bitmap byte", std::vector<std::string>(8, ""), 10 + 1 + 1 + 16 + 8},
      {"nine values, two bitmap bytes", std::vector<std::string>(9, ""), 10 + 2 + 1 + 18 + 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(events_alerter::executePacketSize(c.params), c.want) << c.name;
  }
}

// Protocol::HandshakeV10 as MariaDB 10.11 sends it (thread id 7, nonce "#eYj.@89Tz-jP4Q{:LN$"),
// with the capabilities, the nonce's length and what follows the nonce replaced.
std::string greeting(std::string_view tail, std::uint32_t caps = 0x81fff7fe,
                     unsigned char length = 21) {
  std::string g = "\x0a" "5.5.5-10.11.19-MariaDB-0+deb12u1-log"s + '\0';
  g += "\x07\0\0\0#eYj.@89"s + '\0';
  g += {static_cast<char>(caps), static_cast<char>(caps >> 8), '\x2d', '\x02', '\0',
        static_cast<char>(caps >> 16), static_cast<char>(caps >> 24), static_cast<char>(length)};
  return g + std::string(10, '\0') + "Tz-jP4Q{:LN$"s + '\0' + std::string(tail);
}

TEST(Greeting, OfferIsReadWhereConnectorCReadsIt) {
  struct Case {
    std::string name;
    std::string payload;
    std::optional<events_alerter::greetingOffer> want;
  };
  const std::string nonce = "#eYj.@89Tz-jP4Q{:LN$"s + '\0';
  constexpr std::uint32_t pluginAuth = 1u << 19;  // CLIENT_PLUGIN_AUTH
  const std::vector<Case> cases = {
      {"MariaDB's own, as captured",
       "\x0a\x35\x2e\x35\x2e\x35\x2d\x31\x30\x2e\x31\x31\x2e\x31\x39\x2d\x4d\x61\x72\x69\x61\x44"
       "\x42\x2d\x30\x2b\x64\x65\x62\x31\x32\x75\x31\x2d\x6c\x6f\x67\x00\x07\x00\x00\x00\x23\x65"
       "\x59\x6a\x2e\x40\x38\x39\x00\xfe\xf7\x2d\x02\x00\xff\x81\x15\x00\x00\x00\x00\x00\x00\x1d"
       "\x00\x00\x00\x54\x7a\x2d\x6a\x50\x34\x51\x7b\x3a\x4c\x4e\x24\x00\x6d\x79\x73\x71\x6c\x5f"
       "\x6e\x61\x74\x69\x76\x65\x5f\x70\x61\x73\x73\x77\x6f\x72\x64\x00"s,
       events_alerter::greetingOffer{"mysql_native_password", nonce}},
      {"an unknown method", greeting("auth_gssapi_client"s + '\0'),
       events_alerter::greetingOffer{"auth_gssapi_client", nonce}},
      {"a method that ends with the packet", greeting("dialog"),
       events_alerter::greetingOffer{"dialog", nonce}},
      {"an empty name", greeting(std::string(1, '\0')), events_alerter::greetingOffer{"", nonce}},
      {"no method offered: the rest is nonce", greeting("x", 0x81fff7fe & ~pluginAuth),
       events_alerter::greetingOffer{"mysql_native_password", nonce + "x"}},
      {"pre-4.1: eight bytes of nonce",
       "\x0a" "4.0.1"s + '\0' + "\x07\0\0\0abcdefgh"s + '\0' + "\x2c\x02"s,
       events_alerter::greetingOffer{"mysql_old_password", "abcdefgh"s + '\0'}},
      {"a nonce longer than the packet", greeting("", 0x81fff7fe, 22), std::nullopt},
      {"an error instead", "\xff\x10\x04Too many connections", std::nullopt},
      {"no end to the version", "\x0a" "5.5.5-10.11", std::nullopt},
      {"cut in the nonce", "\x0a" "5.5"s + '\0' + "\x07\0\0\0#eY"s, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = events_alerter::parseGreeting(c.payload);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->method, c.want->method) << c.name;
    EXPECT_EQ(got->data, c.want->data) << c.name << ": got " << escaped(got->data) << ", want "
                                       << escaped(c.want->data);
  }
}

// SHA1(password) XOR SHA1(nonce + SHA1(SHA1(password))), worked out with Python's hashlib.
TEST(NativeScramble, AnswersTheNonce) {
  auto got = events_alerter::nativeScramble("password", "#eYj.@89Tz-jP4Q{:LN$");
  ASSERT_TRUE(got.has_value());
  std::string want =
      "\xe9\xba\x7b\x31\x49\xd8\xf3\xbf\xf1\x5c\xcd\x14\xd2\xf6\xd1\xf3\xd7\x70\xdf\xa6";
  EXPECT_EQ(*got, want) << "got " << escaped(*got) << ", want " << escaped(want);
  // No password, no answer: the server's "using password: NO".
  EXPECT_EQ(events_alerter::nativeScramble("", "#eYj.@89Tz-jP4Q{:LN$"), std::string());
}

}  // namespace
