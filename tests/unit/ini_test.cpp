/*
 * Feeds small INI texts to ini::Parse and compares the value of a key, or the text of the parse
 * error, with what is wanted. Most tests are tables: a row goes through expectValues() or
 * expectErrors(), which turn both the result and the expectation into text, so a value, an absent
 * key and an error can be compared alike. The order of the groups follows the parser's work:
 * lines, sections, keys, values, errors, then the expansion of %(name)s references when a value is
 * read. The last tests cover ParseBool and loading from disk. Rows parse their own text afresh and
 * share no state.
 */
#include "ini/ini.h"
#include "temp_dir.h"
#include "test_text.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

// Keeps an absent key apart from an empty value: nullopt gives "no value", while an empty string
// gives "value " and its escaped text. A key whose value is the words "no value" can't be mistaken
// for an absent one either, as it still gets the prefix.
std::string show(const std::optional<std::string>& value) {
  return value ? "value " + escaped(*value) : "no value";
}

// The prefix differs from both forms of show(), so a row that wants a value or an absent key can't
// pass on a file that failed to parse.
std::string showError(std::string_view text) { return "error " + escaped(text); }

// What reading one key of a parsed file gives, in the form of show() or showError().
std::string lookup(std::string_view file, std::string_view section, std::string_view key) {
  // A parse failure is returned as text instead of ending the test, so the comparison itself shows
  // the parser's message. It also means a row wanting std::nullopt requires the file to parse:
  // "error ..." doesn't equal "no value".
  auto parsed = ini::Parse(file);
  if (!parsed) return showError(parsed.error().text());
  return show(parsed->Value(section, key));
}

// The answer for a successful parse lacks the "error " prefix, so it can't equal any showError()
// text; a file that parses where an error is wanted therefore fails the comparison. Load results
// fit here too, as they have the same type.
std::string errorOf(const std::expected<ini::File, os::Error>& parsed) {
  return parsed ? "parsed without error" : showError(parsed.error().text());
}

// One lookup and its expected result. In want, std::nullopt means the key must be absent and ""
// means it must be present and empty. The section comes last because it has a default: rows are
// filled by position, so those about the default section can leave it out. The views own nothing,
// so the text behind them must outlive the table.
struct Case {
  const char* name;
  std::string_view file;
  std::string_view key;
  std::optional<std::string> want;
  std::string_view section = ini::DefaultSection;
};

// Both sides pass through show(), and the file is printed escaped, because carriage returns, tabs
// and wide spaces would be invisible in a failure message. SCOPED_TRACE adds the row's name to it.
void expectValues(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TEXT(lookup(c.file, c.section, c.key), show(c.want))
        << "section " << escaped(c.section) << ", key " << escaped(c.key) << ", file\n"
        << escaped(c.file);
  }
}

// The want field is the parser's whole message, line breaks included, without the "error " prefix;
// expectErrors() adds that by calling showError().
struct ErrorCase {
  const char* name;
  std::string_view file;
  std::string_view want;
};

void expectErrors(std::span<const ErrorCase> cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TEXT(errorOf(ini::Parse(c.file)), showError(c.want)) << "file " << escaped(c.file);
  }
}

// Long values are compared whole but shown as their size and the place they first differ.
void expectLong(const std::optional<std::string>& got, const std::string& want) {
  // A failed ASSERT returns from this helper only, not from the test that called it. It has to
  // come first because the next line dereferences got.
  ASSERT_TRUE(got.has_value()) << "no value; want " << want.size() << " bytes";
  if (*got == want) return;
  // The scan also stops at the end of the shorter text. For got "ab" and want "abc" it ends at 2,
  // where substr(2, 20) of got is an empty view, not an exception: a start equal to the size is
  // allowed.
  std::size_t at = 0;
  while (at < got->size() && at < want.size() && (*got)[at] == want[at]) ++at;
  ADD_FAILURE() << "got " << got->size() << " bytes, want " << want.size()
                << "; first difference at byte " << at << ": got "
                << escaped(std::string_view(*got).substr(at, 20)) << ", want "
                << escaped(std::string_view(want).substr(at, 20));
}

// Reserving the full size first avoids repeated copying while the text grows; the self-referring
// key test asks for 131072 copies of 5 bytes, 655360 in all.
std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

}  // namespace

// The mark is written in octal because an octal escape ends after three digits. A hex escape takes
// in all the hex digits that follow, so "\xBFb" would swallow the b of the key in the later rows.
TEST(IniFile, LeadingByteOrderMarkSkipped) {
  // \357\273\277 is the mark EF BB BF.
  const Case cases[] = {
      {"key right after the mark", "\357\273\277k = v\n", "k", "v"},
      {"header right after the mark", "\357\273\277[s]\nk = v\n", "k", "v", "s"},
      // U+FEFF is not white space, so only the leading mark is dropped.
      {"mark on a later line is part of the key", "a = 1\n\357\273\277b = 2\n", "\357\273\277b",
       "2"},
      {"the later key is not plain b", "a = 1\n\357\273\277b = 2\n", "b", std::nullopt},
  };
  expectValues(cases);
}

// The carriage return is left at the end of the line and goes with the trailing white space. In
// the last row the backslash is followed by a carriage return, so the line must be trimmed before
// its end is checked for a continuation; otherwise "a" and "b" would not be joined.
TEST(IniFile, CarriageReturnOfCrLfVanishesWhereTrimmed) {
  const Case cases[] = {
      {"plain value", "k = v\r\nj = w\r\n", "k", "v"},
      {"header", "[s]\r\nk = v\r\n", "k", "v", "s"},
      {"empty value", "k =\r\n", "k", ""},
      {"quoted value", "k = 'v'\r\n", "k", "v"},
      {"before a comment", "k = v ; c\r\n", "k", "v"},
      {"after a continuation", "k = a\\\r\nb\r\n", "k", "ab"},
  };
  expectValues(cases);
}

// Most of these spaces take two or three bytes in UTF-8, so trimming has to work on whole
// characters from both ends. When adding a row, make sure that no hex escape is followed directly
// by a character that is itself a hex digit: it would become part of the escape. A split literal,
// as in the long row, avoids that.
TEST(IniFile, UnicodeWhiteSpaceTrimmed) {
  const Case cases[] = {
      {"around key and value", "\xC2\xA0k\xE3\x80\x80=\xE2\x80\x83v\xC2\x85\n", "k", "v"},
      {"blank line of wide spaces", "\xE2\x80\xA8\xE2\x80\xA9\xE1\x9A\x80\nk = v", "k", "v"},
      {"before a comment", "k = v\xE2\x80\xAF\xE2\x81\x9F# c", "k", "v"},
      {"every space U+2000 to U+200A",
       "k = \xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84\xE2\x80\x85"
       "\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8Av\xE2\x80\x8A",
       "k", "v"},
      {"vertical tab and form feed", "\v\fk\v=\fv\v", "k", "v"},
      // U+200B ZERO WIDTH SPACE and U+FEFF lack the White_Space property.
      {"zero-width space kept", "k = v\xE2\x80\x8B", "k", "v\xE2\x80\x8B"},
  };
  expectValues(cases);
}

// An empty file is valid: it must give "no value", not an error. White space before a comment mark
// or a key doesn't change what kind of line it is.
TEST(IniFile, BlankAndCommentLinesIgnored) {
  const Case cases[] = {
      {"blank, comment and indented lines", "\n   \n# c\n ; c\n\tk = v\n", "k", "v"},
      {"a comment line holding a key line", "#a = 1\n;b = 2\n", "a", std::nullopt},
      {"an empty file has no keys", "", "k", std::nullopt},
  };
  expectValues(cases);
}

// The name runs from the first bracket to the last closing one on the line: "[a]b] tail]x" names
// "a]b] tail" and drops the x. Nothing in between is trimmed, so " s " and "s" are two sections.
// Asking for a section the file lacks gives no value, not an error.
TEST(IniSection, HeaderNamesItsSection) {
  const Case cases[] = {
      {"keys before any header are default", "k = v\n[s]\n", "k", "v"},
      {"keys after a header are its own", "[s]\nk = v\n", "k", "v", "s"},
      {"name ends at the last bracket", "[a]b] tail]x\nk = v\n", "k", "v", "a]b] tail"},
      {"name is untrimmed", "[ s ]\nk = v\n", "k", "v", " s "},
      {"untrimmed name differs from trimmed", "[ s ]\nk = v\n", "k", std::nullopt, "s"},
      {"name is case-sensitive", "[S]\nk = v\n", "k", std::nullopt, "s"},
      {"text after the bracket ignored", "  [s] ; x = 1\nk = v\n", "k", "v", "s"},
      {"absent section", "k = v\n", "k", std::nullopt, "t"},
  };
  expectValues(cases);
}

// The shared file leaves s for t and comes back, then returns to the default section by its name.
// Key a exists in both default and s, so wanting "0" from one and "1" from the other shows that
// neither overwrites the other. Plain lookups don't fall back either: c is in s but absent when
// read from t.
TEST(IniSection, NamingASectionAgainReopensIt) {
  const std::string_view file = "a = 0\n[s]\na = 1\n[t]\nb = 2\n[s]\nc = 3\n[DEFAULT]\nd = 4\n";
  const Case cases[] = {
      {"first part of s", file, "a", "1", "s"},
      {"reopened part of s", file, "c", "3", "s"},
      {"t keeps its own", file, "b", "2", "t"},
      {"t does not see s", file, "c", std::nullopt, "t"},
      {"default before any header", file, "a", "0"},
      {"[DEFAULT] reopens the default section", file, "d", "4"},
      {"default does not see other sections", file, "b", std::nullopt},
      {"[default] is another section", "[default]\nk = v\n", "k", std::nullopt},
  };
  expectValues(cases);
}

// Whichever of the two characters comes first splits the line, and later ones belong to the value.
// In "a:b=c" the colon comes first, so the key is "a" and the value "b=c"; no key "a:b" arises.
TEST(IniKey, DelimiterIsTheFirstEqualsOrColon) {
  const Case cases[] = {
      {"equals", "k=v", "k", "v"},
      {"colon", "k:v", "k", "v"},
      {"colon in the value", "server = host.example:5222", "server", "host.example:5222"},
      {"equals in the value", "k: a=b", "k", "a=b"},
      {"colon before equals", "a:b=c", "a", "b=c"},
      {"no key a:b", "a:b=c", "a:b", std::nullopt},
  };
  expectValues(cases);
}

// Only the ends of the key are trimmed: the text before the delimiter in the first row is "  K
// \t", which becomes "K", while the space within "a b" is part of the name.
TEST(IniKey, KeyTrimmedAndCaseSensitive) {
  const Case cases[] = {
      {"trimmed", "  K \t= v", "K", "v"},
      {"other case absent", "K = v", "k", std::nullopt},
      {"inner space kept", "a b = v", "a b", "v"},
  };
  expectValues(cases);
}

// The delimiter is searched for after the closing mark, so the first equals sign in "\"a=b\" = v"
// is part of the name and the second one splits the line. The other kind of quote has no meaning
// inside.
TEST(IniKey, QuotedKeyMayHoldDelimiters) {
  const Case cases[] = {
      {"double quotes", "\"a=b\" = v", "a=b", "v"},
      {"backquotes", "`a:b`: v", "a:b", "v"},
      {"other quote inside", "`say \"x\"` = v", "say \"x\"", "v"},
      // The marks protect what they enclose, spaces included.
      {"content kept as written", "\" a \" = v", " a ", "v"},
      {"delimiter may follow after spaces", "`k`   =v", "k", "v"},
  };
  expectValues(cases);
}

// Order in the file decides, even when another section lies between the two lines. An empty value
// replaces an earlier one like any other, so the last row wants "" and not "1".
TEST(IniKey, LaterKeyWins) {
  const Case cases[] = {
      {"same section", "password = one\npassword = two\n", "password", "two"},
      {"across a reopening", "k = 1\n[s]\nk = 2\n[DEFAULT]\nk = 3\n", "k", "3"},
      {"replaced by an empty value", "k = 1\nk =\n", "k", ""},
  };
  expectValues(cases);
}

// A key with nothing after its delimiter is present with an empty value, which show() tells apart
// from an absent key.
TEST(IniValue, LeadingWhiteSpaceRemoved) {
  const Case cases[] = {
      {"spaces and tabs", "k = \t  v", "k", "v"},
      {"nothing after the delimiter", "k =", "k", ""},
      {"only white space after it", "k = \t \r\n", "k", ""},
      {"inner white space kept", "k = a  b", "k", "a  b"},
  };
  expectValues(cases);
}

// The cut is made before quotes are looked at. So "'a;b'" becomes "'a", which no longer has a
// closing quote to pair with, and the opening one stays in the value. The first comment character
// of either kind ends the value, and the white space in front of it is trimmed.
TEST(IniValue, CommentCutsPlainValue) {
  const Case cases[] = {
      {"semicolon in a password", "password = se;cret", "password", "se"},
      {"hash in a password", "password = se#cret", "password", "se"},
      {"white space before it goes too", "k = v \t # c", "k", "v"},
      {"the first of several", "k = a ; b # c", "k", "a"},
      {"whole value", "k = ;x", "k", ""},
      {"single quotes don't protect", "k = 'a;b'", "k", "'a"},
  };
  expectValues(cases);
}

// The same order of steps for double quotes: "\"se;cret\"" is cut to "\"se", and the unpaired
// quote stays. Backquotes, tested next, are the form that keeps these characters.
TEST(IniValue, DoubleQuotedPasswordKeepsOpeningQuoteAndIsCut) {
  const Case cases[] = {
      {"semicolon", "password = \"se;cret\"", "password", "\"se"},
      {"hash", "password = \"se#cret\"", "password", "\"se"},
  };
  expectValues(cases);
}

// The value ends at the last closing mark on the line, and only what follows it is dropped. In the
// row ending in four double quotes the last three close the value, so the first of the four is
// content and the result is "a\"". Content is neither trimmed nor stripped of inner quotes. With
// only two double quotes the value is plain, so its comment is cut.
TEST(IniValue, BackquotesKeepCommentCharacters) {
  const Case cases[] = {
      {"password", "password = `se;cr#et`", "password", "se;cr#et"},
      {"runs to the last backquote", "k = `a`b` # tail", "k", "a`b"},
      {"kept verbatim", "k = ` 'a' `", "k", " 'a' "},
      {"empty", "k = ``", "k", ""},
      {"triple double quotes", "k = \"\"\"a;\"b\"#\"\"\" ; c", "k", "a;\"b\"#"},
      {"triple quotes run to the last three", "k = \"\"\"a\"\"\"\"", "k", "a\""},
      {"two double quotes open no verbatim value", "k = \"\"a;x", "k", "\"\"a"},
  };
  expectValues(cases);
}

// A pair is removed once, after trimming and cutting, when the first and last characters are the
// same quote and that quote doesn't occur in between. Hence "'a'b'" stays whole and "'\"v\"'"
// loses just the outer pair. A lone quote must not count as both ends. In the last row the file
// holds a backslash and an n, not a line break, and keeps them.
TEST(IniValue, EnclosingQuotesStripped) {
  const Case cases[] = {
      {"single", "k = 'v'", "k", "v"},
      {"double", "k = \"v\"", "k", "v"},
      {"other quote inside", "k = \"it's\"", "k", "it's"},
      {"one pair only", "k = '\"v\"'", "k", "\"v\""},
      {"after trimming and cutting", "k = \"a b\"  # c", "k", "a b"},
      {"empty pair", "k = ''", "k", ""},
      {"same quote inside keeps them", "k = 'a'b'", "k", "'a'b'"},
      {"same double quote inside keeps them", "k = \"a\"b\"", "k", "\"a\"b\""},
      {"unpaired", "k = 'v", "k", "'v"},
      {"lone quote", "k = '", "k", "'"},
      {"mixed pair", "k = 'v\"", "k", "'v\""},
      {"nothing unescaped", "k = \"a\\nb\\\\\"", "k", "a\\nb\\\\"},
  };
  expectValues(cases);
}

// The first line has no second backquote, so the value continues until a line that holds one.
// Comment marks and headers on the way are content: if "[x]" had opened a section, next would be
// found there instead of in the default section.
TEST(IniValue, MultiLineBackquotedValue) {
  const std::string_view file = "k = `a  \nb # c\n[x]\n c`d` tail\nnext = 1\n";
  const Case cases[] = {
      // Up to the last backquote of the closing line, every line break in between kept.
      {"lines joined with their breaks", file, "k", "a  \nb # c\n[x]\n c`d"},
      {"parsing goes on after the closing line", file, "next", "1"},
      {"inner lines are not headers", file, "next", std::nullopt, "x"},
      {"carriage returns kept", "k = `a\r\nb`\r\n", "k", "a\r\nb"},
      {"opening mark alone", "k = `\nv\n`\n", "k", "\nv\n"},
  };
  expectValues(cases);
}

// Only three double quotes in a row close the value, so the two single ones around b are content.
// In the last row the rest of the closing line is dropped and j is read as a normal key.
TEST(IniValue, MultiLineTripleQuotedValue) {
  const Case cases[] = {
      {"single double quotes don't close", "k = \"\"\"a\n\"b\"\n\"\"\"\nj = 2", "k", "a\n\"b\"\n"},
      {"a backquote doesn't close", "k = \"\"\"a `\nb\"\"\"", "k", "a `\nb"},
      {"parsing goes on", "k = \"\"\"a\n\"\"\" tail\nj = 2", "j", "2"},
  };
  expectValues(cases);
}

// The first row joins "a ", "b" and "c # d": the space before the first backslash stays, the
// following lines are trimmed, and the comment mark is not cut. Quotes aren't stripped after
// joining, so "'a" and "b'" give "'ab'". A continued line is taken in whatever it looks like, so
// "[s]" becomes text and j stays in the default section.
TEST(IniValue, ContinuationLinesJoined) {
  const Case cases[] = {
      {"joined trimmed, used as joined", "k = a \\\n   b\\\n c # d \r\nn = 1", "k", "a bc # d"},
      {"parsing goes on after the last part", "k = a \\\n   b\\\n c # d \r\nn = 1", "n", "1"},
      {"quotes of a joined value stay", "k = 'a\\\nb'", "k", "'ab'"},
      {"a header line is taken in", "k = a\\\n[s]\nj = 1", "k", "a[s]"},
      {"so what follows stays default", "k = a\\\n[s]\nj = 1", "j", "1"},
      {"a backslash on the last line continues into nothing", "k = a\\", "k", "a"},
      {"backslash inside stays", "k = a\\b", "k", "a\\b"},
      // Trimming comes first: a backslash before a comment is not at the end.
      {"backslash before a comment", "k = a\\ # c", "k", "a\\"},
  };
  expectValues(cases);
}

// Messages that quote the line start at its first non-blank character and keep its line break as
// written; the two "error creating" texts quote nothing. The unclosed "`a:b" shows that the
// missing quote is reported although the line has a colon. Parsing ends at the first error, so in
// "a\n[b\n" the unclosed header is not reported.
TEST(IniError, EachMalformedLineGivesItsText) {
  const ErrorCase cases[] = {
      {"header without bracket", "[s\n", "unclosed section: [s\n"},
      {"quoted from the first non-blank through CR LF", "k = v\n \t[s\r\n",
       "unclosed section: [s\r\n"},
      {"a last line has no break to quote", "[s", "unclosed section: [s"},
      {"empty section name", "[] x\n", "error creating new section: empty section name"},
      {"a line holding only a word", "  word\n", "key-value delimiter not found: word\n"},
      {"word on the last line", "a = 1\nword", "key-value delimiter not found: word"},
      {"quoted key without a delimiter", "`a` b\n", "key-value delimiter not found: `a` b\n"},
      {"delimiter inside the quoted key only", "\"a=b\" v\n",
       "key-value delimiter not found: \"a=b\" v\n"},
      {"unclosed double-quoted key", " \"a=b\n", "missing closing key quote: \"a=b\n"},
      {"unclosed backquoted key", "`a:b", "missing closing key quote: `a:b"},
      {"empty key", " = v\n", "error creating new key: empty key name"},
      {"white-space key", " \t: v\n", "error creating new key: empty key name"},
      {"empty quoted key", "\"\" = v\n", "error creating new key: empty key name"},
      {"the first error counts", "a\n[b\n", "key-value delimiter not found: a\n"},
      {"an error after good lines", "[s]\nk = v\n[t]\nword\r\n",
       "key-value delimiter not found: word\r\n"},
  };
  expectErrors(cases);
}

// The first text is the value from its opening mark to the end of its line, line break included;
// the second is the file's last line as it stands, with its line break when it has one.
TEST(IniError, UnclosedQuotedValueAtEndOfFile) {
  // When the opening line is also the last, both quoted texts come from it: "k = `v" gives "`v" as
  // the start and the whole line as the end.
  const ErrorCase cases[] = {
      {"backquote, file ends with a break", "k = `abc \nd\n  e\n",
       "missing closing key quote from '`abc \n' to '  e\n'"},
      {"triple quotes, CR LF, no final break", "k = \"\"\"a\r\n  b",
       "missing closing key quote from '\"\"\"a\r\n' to '  b'"},
      {"the opening line is the last", "x = 1\nk = `v",
       "missing closing key quote from '`v' to 'k = `v'"},
      {"the opening line is the last, with a break", "k = `v\n",
       "missing closing key quote from '`v\n' to 'k = `v\n'"},
      {"a triple-quoted value isn't closed by a backquote", "k = \"\"\"v\n`\n",
       "missing closing key quote from '\"\"\"v\n' to '`\n'"},
  };
  expectErrors(cases);
}

// References are resolved when the value is read, first in the section asked for, then in the
// default one. A key that names itself skips its own entry: k in s reads "<%(k)s>" and gets "d"
// from the default section. What is put in is the stored value, so "'q' # c" arrives as "q".
TEST(IniExpand, ReferenceLookedUpInOwnSectionThenDefault) {
  const Case cases[] = {
      {"own section first", "name = d\n[s]\nname = s\nk = <%(name)s>", "k", "<s>", "s"},
      {"default when absent from own", "name = d\n[s]\nk = <%(name)s>", "k", "<d>", "s"},
      {"default section itself", "name = d\nk = <%(name)s>", "k", "<d>"},
      {"naming the key being read goes to default", "k = d\n[s]\nk = <%(k)s>", "k", "<d>", "s"},
      {"names are case-sensitive", "N = x\nk = %(n)s", "k", "%(n)s"},
      {"name is all between the marks", "a b = 1\nk = %(a b)s", "k", "1"},
      {"stored value is the parsed one", "a = 'q' # c\nk = <%(a)s>", "k", "<q>"},
      {"references in backquoted values too", "a = 1\nk = `;%(a)s`", "k", ";1"},
  };
  expectValues(cases);
}

// In the second row the replacement is empty and the text shrinks from 12 characters to 2, yet the
// second occurrence must still be found.
TEST(IniExpand, EveryOccurrenceReplaced) {
  const Case cases[] = {
      {"three times", "n = x\nk = %(n)s-%(n)s-%(n)s", "k", "x-x-x"},
      {"by a shorter text", "n =\nk = [%(n)s%(n)s]", "k", "[]"},
  };
  expectValues(cases);
}

// The chain takes three passes: "%(a)s" becomes "%(b)s!", then "%(c)s?!", then "z?!". In the last
// row a doubled percent sign is no escape: the first one stays as text and the second begins the
// reference, giving "%1".
TEST(IniExpand, BroughtInReferencesExpandedInLaterPasses) {
  const Case cases[] = {
      {"chain", "a = %(b)s!\nb = %(c)s?\nc = z\nk = %(a)s", "k", "z?!"},
      // b arrives with a's value from the default section, but is looked up from s.
      {"later names looked up from the key's own section",
       "a = %(b)s\nb = d\n[s]\nb = s\nk = %(a)s", "k", "s", "s"},
      {"referenced value not expanded when read alone", "a = %(b)s\nb = 1", "b", "1"},
      {"literal percent signs", "a = 1\nk = 100% %%(a)s", "k", "100% %1"},
  };
  expectValues(cases);
}

// A reference needs a non-empty name, a closing bracket and an s right after it. In "%(a)b)s" the
// name ends at the first bracket and a b follows, so the text stays although a key "a)b" exists.
TEST(IniExpand, MalformedReferencesStay) {
  const Case cases[] = {
      // Not being references, they don't stop the expansion of a later one.
      {"empty name", "a = 1\nk = %()s%(a)s", "k", "%()s1"},
      {"no s after the bracket", "a = 1\nk = %(a)x %(a)s", "k", "%(a)x 1"},
      {"name can't hold a bracket", "a)b = 1\nk = %(a)b)s", "k", "%(a)b)s"},
      {"unclosed", "a = 1\nk = %(a", "k", "%(a"},
  };
  expectValues(cases);
}

// A name defined nowhere ends the expansion: it and everything after it stay as written.
TEST(IniExpand, UndefinedReferenceStays) {
  // An undefined name is no error; the text is returned with the reference in it. In the last row
  // x exists in t, but the lookup tries s and the default section only.
  const Case cases[] = {
      {"alone", "k = <%(nope)s>", "k", "<%(nope)s>"},
      {"later references stay too", "a = 1\nk = %(nope)s %(a)s", "k", "%(nope)s %(a)s"},
      {"earlier ones are expanded", "a = 1\nk = %(a)s %(nope)s", "k", "1 %(nope)s"},
      {"defined only in another section", "[t]\nx = 1\n[s]\nk = %(x)s", "k", "%(x)s", "s"},
  };
  expectValues(cases);
}

TEST(IniExpand, AtMostNinetyNinePasses) {
  // k0 -> k1 -> ... -> k99 -> k100 = "end"; every pass replaces one reference by the next.
  std::string file;
  for (int i = 0; i < 100; ++i) {
    // Writes "k0 = %(k1)s" up to "k99 = %(k100)s"; the line after the loop closes the chain.
    file += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
  }
  file += "k100 = end\n";
  auto parsed = ini::Parse(file);
  ASSERT_TRUE(parsed) << parsed.error().text();
  // k1 reaches "end" in exactly 99 passes; k0 would need a hundredth.
  EXPECT_TEXT(show(parsed->Value(ini::DefaultSection, "k1")), show("end"));
  // k0 starts as "%(k1)s" and holds "%(k[n+1])s" after pass n, so pass 99 leaves "%(k100)s",
  // returned as it stands instead of as an error.
  EXPECT_TEXT(show(parsed->Value(ini::DefaultSection, "k0")), show("%(k100)s"));
}

TEST(IniExpand, GrowthStopsBeforeOneMebibyte) {
  // Two bytes short of 1 MiB, so that the surroundings decide: "<" and ">" bring fits to exactly
  // 1048576 bytes, while the extra "<" brings over to 1048577.
  const std::string big(1024 * 1024 - 2, 'x');
  auto parsed = ini::Parse("big = " + big + "\nfits = <%(big)s>\nover = <<%(big)s>\n");
  ASSERT_TRUE(parsed) << parsed.error().text();
  // 1048576 bytes is allowed; one byte more and the value stays as it was before that pass.
  expectLong(parsed->Value(ini::DefaultSection, "fits"), "<" + big + ">");
  // The pass that would exceed the bound is dropped whole; no part of big shows up in the value.
  EXPECT_TEXT(show(parsed->Value(ini::DefaultSection, "over")), show("<<%(big)s>"));
}

TEST(IniExpand, SelfReferringKeyStopsGrowingAtTheBound) {
  // Each pass turns every "%(k)s" into two: 2^(n+1) copies, 5 bytes each, after pass n.
  // 2^17 copies are 655360 bytes; the next pass would make 1310720, over 1 MiB.
  auto parsed = ini::Parse("k = %(k)s%(k)s\n");
  ASSERT_TRUE(parsed) << parsed.error().text();
  // The stored value already holds two copies, so 2^17 are reached after pass 16. The bound on
  // size ends this expansion at pass 17, long before the limit of 99 passes.
  expectLong(parsed->Value(ini::DefaultSection, "k"), repeat("%(k)s", 1 << 17));
}

// Case is not folded: "y" and "n" count but "Y" and "N" don't, and a mixed form such as "yEs" is
// refused. Spaces around a word aren't trimmed. An empty std::optional in a row means the word is
// neither true nor false.
TEST(IniBool, ExactlyTheListedWords) {
  struct BoolCase {
    std::string_view word;
    std::optional<bool> want;
  } cases[] = {
      {"1", true},    {"t", true},    {"T", true},      {"y", true},      {"true", true},
      {"TRUE", true}, {"True", true}, {"yes", true},    {"YES", true},    {"Yes", true},
      {"on", true},   {"ON", true},   {"On", true},     {"0", false},     {"f", false},
      {"F", false},   {"n", false},   {"false", false}, {"FALSE", false}, {"False", false},
      {"no", false},  {"NO", false},  {"No", false},    {"off", false},   {"OFF", false},
      {"Off", false}, {"Y", {}},      {"N", {}},        {"yEs", {}},      {"", {}},
      {" yes", {}},   {"yes ", {}},   {"oN", {}},       {"2", {}},        {"tRUE", {}},
  };
  // Turns the three possible results into words, so a failure shows which of them was given.
  auto text = [](std::optional<bool> b) -> std::string {
    return b ? (*b ? "true" : "false") : "neither";
  };
  for (const BoolCase& c : cases) {
    EXPECT_TEXT(text(ini::ParseBool(c.word)), text(c.want)) << "word " << escaped(c.word);
  }
}

TEST(IniLoad, ReadsAndParsesTheFile) {
  TempDir dir;
  // Stops here when there is no directory: with an empty path the names built from it would point
  // elsewhere in the file system.
  ASSERT_FALSE(dir.path().empty());
  // Longer than one read, so the value must be put together from several.
  const std::string tail(200000, 'x');
  // The mark and the CR LF line ends are included so that the loaded bytes need the same treatment
  // as text passed to Parse.
  auto loaded = ini::Load(dir.write("a.ini", "\xEF\xBB\xBF[s]\r\nk = v" + tail + "\r\n"));
  ASSERT_TRUE(loaded) << loaded.error().text();
  expectLong(loaded->Value("s", "k"), "v" + tail);
}

// Fails at three stages in turn. A missing file fails at the open. A directory can be opened but
// not read, and the "BOM: " prefix tells that the read looking for the mark failed. A malformed
// file gives the bare text of the parse error, without its path.
TEST(IniLoad, FailureTexts) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string missing = dir.path() + "/missing.ini";
  EXPECT_TEXT(errorOf(ini::Load(missing)),
              showError("open " + missing + ": no such file or directory"));
  EXPECT_TEXT(errorOf(ini::Load(dir.path())),
              showError("BOM: read " + dir.path() + ": is a directory"));
  EXPECT_TEXT(errorOf(ini::Load(dir.write("bad.ini", "k = v\nword"))),
              showError("key-value delimiter not found: word"));
}
