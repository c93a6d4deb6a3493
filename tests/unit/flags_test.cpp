/*
 * Pins down what flags::Set does with a command line: which values it stores, where option
 * processing stops, what each error says and how the options are listed. Options are registered
 * first, each tied to a caller's variable; Parse then writes into those variables and returns the
 * remaining arguments or a Failure. Spots reports on the latest Parse, while Listing depends on
 * the registrations alone. Most parsing tests run on a fresh Bound, so that no value is left over
 * from another case.
 */
#include "flags/flags.h"
#include "os/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// A set with two text options and two on/off options, one of each on by default.
struct Bound {
  std::string host, name;
  bool verbose = false, color = false;
  // Parse writes through this set into the members above, so a Bound must stay where it was built:
  // a copy's set would still be tied to the original's members.
  flags::Set set;

  Bound() {
    set.Text(host, "host", "localhost", "where to go");
    set.Text(name, "name", "", "who");
    set.Bool(verbose, "verbose", false, "talk more");
    set.Bool(color, "color", true, "paint");
  }
};

// Turns a list into one string for comparing and for failure messages. The brackets make an empty
// list visible as [].
std::string joined(const Args& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + os::Quote(args[i]);
  return out + "]";
}

}  // namespace

// No Parse runs here, so the values come from registration. color proves it best: it is
// initialised to false and must read true.
TEST(FlagsParse, RegistrationSetsTheDefaults) {
  Bound b;
  EXPECT_EQ(b.host, "localhost");
  EXPECT_EQ(b.name, "");
  EXPECT_FALSE(b.verbose);
  EXPECT_TRUE(b.color);
}

// The first = ends the name, so -host=a=b stores a=b. A lone "-", an empty argument or a plain
// word ends option processing and stays in the rest, whereas "--" ends it and is dropped: {"--",
// "--"} leaves one "--".
TEST(FlagsParse, ValuesAndTheEndOfOptionProcessing) {
  struct Case {
    Args args;
    std::string host, name;
    bool verbose, color;
    Args rest;
  } cases[] = {
      {{}, "localhost", "", false, true, {}},
      {{"-host", "a:1"}, "a:1", "", false, true, {}},
      {{"--host", "a:1"}, "a:1", "", false, true, {}},
      {{"-host=a:1"}, "a:1", "", false, true, {}},
      {{"--host=a:1"}, "a:1", "", false, true, {}},
      {{"-host=a=b"}, "a=b", "", false, true, {}},
      {{"-host="}, "", "", false, true, {}},
      {{"-host", ""}, "", "", false, true, {}},
      // A text option takes the next argument whatever it looks like.
      {{"-host", "-verbose"}, "-verbose", "", false, true, {}},
      {{"-host", "--"}, "--", "", false, true, {}},
      {{"-host", "-"}, "-", "", false, true, {}},
      // Last value wins.
      {{"-host", "a", "-host=b", "--host", "c"}, "c", "", false, true, {}},
      {{"-verbose", "-verbose=false"}, "localhost", "", false, true, {}},
      {{"-verbose"}, "localhost", "", true, true, {}},
      {{"--verbose"}, "localhost", "", true, true, {}},
      // A separate word is never an on/off option's value: it ends option processing.
      {{"-color", "false", "-verbose"}, "localhost", "", false, true, {"false", "-verbose"}},
      {{"-verbose", "word", "-name", "x"}, "localhost", "", true, true, {"word", "-name", "x"}},
      {{"-name", "x", "--", "-verbose"}, "localhost", "x", false, true, {"-verbose"}},
      {{"--", "--"}, "localhost", "", false, true, {"--"}},
      {{"-verbose", "-", "-name", "x"}, "localhost", "", true, true, {"-", "-name", "x"}},
      {{"-verbose", "", "-name", "x"}, "localhost", "", true, true, {"", "-name", "x"}},
      {{"plain", "-verbose"}, "localhost", "", false, true, {"plain", "-verbose"}},
      // Names match exactly.
      {{"-name", "=x"}, "localhost", "=x", false, true, {}},
  };
  for (const Case& c : cases) {
    Bound b;
    auto rest = b.set.Parse(c.args);
    // Must hold before the rest is read below. The error text is evaluated only when the check
    // fails, that is, when there is an error to read.
    ASSERT_TRUE(rest.has_value()) << joined(c.args) << ": " << rest.error().text;
    EXPECT_EQ(b.host, c.host) << joined(c.args);
    EXPECT_EQ(b.name, c.name) << joined(c.args);
    EXPECT_EQ(b.verbose, c.verbose) << joined(c.args);
    EXPECT_EQ(b.color, c.color) << joined(c.args);
    EXPECT_EQ(joined(*rest), joined(c.rest)) << joined(c.args);
  }
}

// Lists the accepted spellings; words such as yes and on are refused in EveryErrorText.
TEST(FlagsParse, OnOffWordsAttachedWithEquals) {
  struct Case {
    const char* word;
    bool want;
  } cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const Case& c : cases) {
    // Registration sets the variable to start, so for every word one of the two rounds begins at
    // the opposite of the expected value. A word that Parse ignored would fail there: "0" has to
    // turn a true default off.
    for (bool start : {false, true}) {
      bool on = !c.want;
      flags::Set set;
      set.Bool(on, "x", start, "");
      auto rest = set.Parse(Args{std::string("-x=") + c.word});
      ASSERT_TRUE(rest.has_value()) << c.word << ": " << rest.error().text;
      EXPECT_EQ(on, c.want) << c.word;
    }
  }
}

// Messages about a known or unknown name show it with one dash and without its value, so --nope=1
// is reported as -nope; syntax errors repeat the argument as given. The first error wins: in
// {"-verbose", "-nope", "-host"} the missing argument of -host is never reached.
TEST(FlagsParse, EveryErrorText) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Host", "x"}, "flag provided but not defined: -Host"},
      {{"-verbose", "-nope", "-host"}, "flag provided but not defined: -nope"},
      {{"---host"}, "bad flag syntax: ---host"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-host"}, "flag needs an argument: -host"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"-host", "a", "-name"}, "flag needs an argument: -name"},
      {{"-verbose=maybe"},
       R"(invalid boolean value "maybe" for -verbose: parse bool: parsing "maybe": invalid syntax)"},
      {{"--color="}, R"(invalid boolean value "" for -color: parse bool: parsing "": invalid syntax)"},
      {{"-verbose=yes"},
       R"(invalid boolean value "yes" for -verbose: parse bool: parsing "yes": invalid syntax)"},
      {{"-verbose=on"},
       R"(invalid boolean value "on" for -verbose: parse bool: parsing "on": invalid syntax)"},
      {{"-verbose=a\"b\tc"},
       R"(invalid boolean value "a\"b\tc" for -verbose: parse bool: parsing "a\"b\tc": invalid syntax)"},
  };
  for (const Case& c : cases) {
    Bound b;
    auto rest = b.set.Parse(c.args);
    // Reading error() below is valid only when there is no value, hence ASSERT.
    ASSERT_FALSE(rest.has_value()) << joined(c.args);
    // The kind lets a caller tell a mistake from a request for help, which also comes back as a
    // failure.
    EXPECT_EQ(rest.error().kind, flags::Failure::Kind::error) << joined(c.args);
    EXPECT_EQ(rest.error().text, c.want) << joined(c.args);
  }
}

TEST(FlagsParse, HelpWordsAreADistinctOutcome) {
  for (const char* word : {"-h", "-help", "--h", "--help", "-help=1"}) {
    Bound b;
    // The undefined -nope comes after the help word, so the help outcome also shows that parsing
    // stopped at that word; otherwise the kind would be error.
    auto rest = b.set.Parse(Args{"-verbose", word, "-nope"});
    ASSERT_FALSE(rest.has_value()) << word;
    EXPECT_EQ(rest.error().kind, flags::Failure::Kind::help) << word;
    EXPECT_EQ(rest.error().text, "") << word;
  }
  // After the end of option processing a help word is just an argument.
  Bound b;
  auto rest = b.set.Parse(Args{"--", "-h"});
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(joined(*rest), joined({"-h"}));
}

// A registered h takes precedence over the built-in help word. -help was not registered and keeps
// its meaning.
TEST(FlagsParse, AnOptionNamedHIsAnOrdinaryOption) {
  bool h = false;
  flags::Set set;
  set.Bool(h, "h", false, "");
  ASSERT_TRUE(set.Parse(Args{"-h"}).has_value());
  EXPECT_TRUE(h);
  EXPECT_EQ(set.Parse(Args{"-help"}).error().kind, flags::Failure::Kind::help);
}

// arg is the zero-based index of the argument that holds the value, and offset is the byte in it
// where the value starts. A separate value has offset 0.
TEST(FlagsParse, SpotsShowWhereEachValueLay) {
  Bound b;
  ASSERT_TRUE(b.set.Parse(Args{"-host", "a", "--host=bb", "-verbose", "-host=", "-color=0"}));
  auto host = b.set.Spots("host");
  ASSERT_EQ(host.size(), 3u);
  EXPECT_EQ(host[0].arg, 1u);
  EXPECT_EQ(host[0].offset, 0u);
  EXPECT_EQ(host[1].arg, 2u);
  EXPECT_EQ(host[1].offset, 7u);  // "--host=" is 7 bytes
  EXPECT_EQ(host[2].arg, 4u);
  // The value after "-host=" is empty, so its offset equals the argument's length.
  EXPECT_EQ(host[2].offset, 6u);
  // A bare on/off option has no value text and leaves no spot, although -color=0 does. An unknown
  // name gives an empty list too, not an error.
  EXPECT_TRUE(b.set.Spots("verbose").empty());
  ASSERT_EQ(b.set.Spots("color").size(), 1u);
  EXPECT_EQ(b.set.Spots("color")[0].arg, 5u);
  EXPECT_TRUE(b.set.Spots("name").empty());
  EXPECT_TRUE(b.set.Spots("unknown").empty());

  // A new parse forgets the old spots; spots before a failure are kept.
  ASSERT_FALSE(b.set.Parse(Args{"-name", "n", "-nope", "-host", "x"}));
  // Parsing stops at -nope before reaching -host, so a spot found here could only come from the
  // earlier parse.
  EXPECT_TRUE(b.set.Spots("host").empty());
  ASSERT_EQ(b.set.Spots("name").size(), 1u);
  EXPECT_EQ(b.set.Spots("name")[0].arg, 1u);
}

// Names sort by byte: Z (0x5a) before a (0x61), a-b (0x2d) before a_b (0x5f), and bytes above 0x7f
// last. A text default of "", "0" or "false" is left out, as is an on/off default of false; other
// text defaults are quoted, while true for an on/off option is not.
TEST(FlagsListing, TwoLinesPerOptionInByteOrderWithDefaultsShownOrNot) {
  std::string t[9];
  // Both start at the opposite of their registered defaults, so the listing cannot be taken from
  // these initial values.
  bool on = false, off = true;
  flags::Set set;
  set.Text(t[0], "zeta", "", "empty default");
  set.Text(t[1], "b", "0", "zero default");
  set.Text(t[2], "a", "false", "false default");
  set.Text(t[3], "Z", "true", "upper case sorts first");
  set.Text(t[4], "quote", "say \"hi\"\\\n", "escaped");
  // Default::hidden keeps the value out of the listing, which would otherwise end this entry with
  // the default in quotes.
  set.Text(t[5], "secret", "hunter2", "hidden", flags::Default::hidden);
  set.Text(t[6], "a-b", "x", "");
  set.Bool(on, "on", true, "on by default");
  set.Bool(off, "off", false, "off by default");
  set.Text(t[7], "\xC3\xA9t\xC3\xA9", " ", "after every ASCII name");
  set.Text(t[8], "a_b", "y", "underscore after hyphen");
  EXPECT_EQ(set.Listing(),
            "  -Z string\n"
            "    \tupper case sorts first (default \"true\")\n"
            "  -a string\n"
            "    \tfalse default\n"
            "  -a-b string\n"
            "    \t (default \"x\")\n"
            "  -a_b string\n"
            "    \tunderscore after hyphen (default \"y\")\n"
            "  -b string\n"
            "    \tzero default\n"
            "  -off\n"
            "    \toff by default\n"
            "  -on\n"
            "    \ton by default (default true)\n"
            "  -quote string\n"
            "    \tescaped (default \"say \\\"hi\\\"\\\\\\n\")\n"
            "  -secret string\n"
            "    \thidden\n"
            "  -zeta string\n"
            "    \tempty default\n"
            "  -\xC3\xA9t\xC3\xA9 string\n"
            "    \tafter every ASCII name (default \" \")\n");
}

// By the time of the listing host holds "other", yet the default shown must still be "h", so
// Listing cannot read it back from the variable.
TEST(FlagsListing, ShowsTheRegisteredDefaultNotTheParsedValue) {
  std::string host;
  flags::Set set;
  set.Text(host, "host", "h", "host");
  ASSERT_TRUE(set.Parse(Args{"-host", "other"}));
  EXPECT_EQ(set.Listing(), "  -host string\n    \thost (default \"h\")\n");
}
