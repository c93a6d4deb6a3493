/*
 * Pins down how a database cell turns into text and how the pieces of a request are formed: marker
 * replacement, the size of an execute packet and the answer to a login nonce. The cell tests hand
 * tables of named rows to expectTexts, which runs each through cellText and compares the bytes.
 * Rows for dates and times come from three helpers that build on one another, date inside dateTime
 * inside timeOfDay. The request tests carry their own tables or a worked value.
 */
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
#include "events_alerter/mariadb/auth.h"
#include "events_alerter/mariadb/statement.h"
#include "test_text.h"

namespace {

using events_alerter::Cell;
using events_alerter::cellText;
using events_alerter::Temporal;
using namespace std::string_literals;

struct CellCase {
  std::string name;
  // The initializer's type picks what the cell holds, so a cast or suffix is part of the case:
  // 0.1f is a FLOAT, 0.1 a DOUBLE, std::monostate{} a NULL.
  Cell cell;
  std::string want;
};

void expectTexts(const std::vector<CellCase>& cases) {
  for (const auto& c : cases) {
    std::string got = cellText(c.cell);
    // Some rows hold NUL and 0xFF bytes, hence the escaped copies in the message. EXPECT rather
    // than ASSERT lets the rows after a failed one still run.
    EXPECT_EQ(got, c.want) << c.name << ": got " << escaped(got) << ", want " << escaped(c.want);
  }
}

// Takes its numbers unchecked, so date(0, 0, 0) makes the zero date. The time fields keep
// Temporal's defaults.
Temporal date(unsigned y, unsigned mo, unsigned d) {
  Temporal t;
  t.kind = Temporal::Kind::date;
  t.year = y;
  t.month = mo;
  t.day = d;
  return t;
}

// The fraction is given in microseconds whatever the decimals: 500000 with 3 decimals stands for
// .500, and 7 with 6 decimals for .000007.
Temporal dateTime(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                  unsigned long us, unsigned decimals) {
  Temporal t = date(y, mo, d);
  // Has to follow the call to date(), which sets Kind::date.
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

// A string cell that holds the word Null gives the same text, as a row further down shows, so the
// text alone does not tell the two apart.
TEST(CellText, NullIsTheWordNull) { expectTexts({{"NULL", std::monostate{}, "Null"}}); }

// Signed and unsigned values need separate 64-bit types: 18446744073709551615 is 2^64-1, beyond
// the signed maximum of 9223372036854775807, and -128 has no unsigned form.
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

// The s suffix matters where a NUL is inside: "\x00\xFF\x00"s has three bytes, while the same
// literal taken as a C string would end at its first byte and be empty.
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

// Years are padded to four digits and hours to at least two, so year 33 gives 0033 while 100 hours
// stay 100. The decimals say how many digits of the six-digit fraction are kept: 250000 with 2
// gives .25. With 0 or 31 the fraction and its point are dropped, even when the microseconds are
// not zero.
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

// The digits are the fewest that read back as the same value at the cell's own width. Widened to a
// double first, 0.1f would need 0.10000000149011612. The rows place the change to an exponent
// between 999999 and 1e6 at the top and between 0.0001 and 1e-5 at the bottom, with at least two
// exponent digits. Zero keeps its sign.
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

// Markers are sought in the query only, in one pass from the left. For "? ?" with "q?" and "z" the
// result is "q? z"; searching again after the first replacement would find the value's own marker
// and give "qz ?".
TEST(ReqPrepare, ReplacesMarkersInOrder) {
  struct Case {
    std::string name;
    // The query comes first and its values follow, so a list of one element has nothing to
    // replace.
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
  // One requester serves all the rows, so anything a call left behind in it could show in a later
  // row.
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
    // Without values the bitmap and the new-params byte are absent too, leaving the bare 10. Nine
    // values give (9+7)/8 = 2 bitmap bytes, so 10 + 2 + 1 + 18 + 9 = 40. Going from 250 to 251
    // bytes adds three, 265 to 268: one of value and two of prefix.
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

// SHA1(password) XOR SHA1(nonce + SHA1(SHA1(password))), worked out with Python's hashlib.
TEST(NativeScramble, AnswersTheNonce) {
  auto got = events_alerter::nativeScramble("password", "#eYj.@89Tz-jP4Q{:LN$");
  // Ends the test on an empty optional, which must not be dereferenced below.
  ASSERT_TRUE(got.has_value());
  // None of the 20 bytes is zero, so building the string from a plain literal keeps them all.
  std::string want =
      "\xe9\xba\x7b\x31\x49\xd8\xf3\xbf\xf1\x5c\xcd\x14\xd2\xf6\xd1\xf3\xd7\x70\xdf\xa6";
  EXPECT_EQ(*got, want) << "got " << escaped(*got) << ", want " << escaped(want);
  // No password, no answer: the server's "using password: NO".
  EXPECT_EQ(events_alerter::nativeScramble("", "#eYj.@89Tz-jP4Q{:LN$"), std::string());
}

}  // namespace
