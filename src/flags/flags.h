#pragma once
// Command-line options: text and on/off options registered in order, parsed from the
// arguments after the program name, and the usage listing of them.
//
// Parsing rules: "-name" and "--name" are the same; a value is attached with "=", or, for a
// text option only, is the next argument whatever it looks like; an on/off option without
// "=" is switched on. "--" ends option processing and is dropped; an empty argument, "-"
// and the first argument not beginning with "-" end it and are kept. The last value wins.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

// Whether the listing shows an option's default; hidden keeps a secret out of the usage text.
enum class Default { shown, hidden };

// Why parsing stopped before the end of option processing.
struct Failure {
  enum class Kind {
    help,   // -h, -help, --h or --help (with or without "=..."), when no such option exists
    error,  // a malformed or unknown option, a missing value or a bad on/off word
  };
  Kind kind = Kind::error;
  // error: the line to print, without its line feed, one of
  //   "flag provided but not defined: -NAME"     (NAME as written, without hyphens or "=...")
  //   "bad flag syntax: ARG"                     (the whole argument: "---x", "-=x")
  //   "flag needs an argument: -NAME"            (a text option as the last argument)
  //   "invalid boolean value Q for -NAME: parse bool: parsing Q: invalid syntax"
  //                                              (Q the rejected word as Quote gives it)
  // help: empty.
  std::string text;
};

// Where one value of an option lay in the arguments given to Parse.
struct ValueSpot {
  std::size_t arg;     // index of the argument
  std::size_t offset;  // first byte of the value: 0 for its own argument, just past "=" if attached
};

class Set {
 public:
  // Registers the text option -`name`, bound to `var`, which takes `def` at once. `name` is
  // new, not empty, does not begin with "-" and holds no "="; misuse asserts.
  void Text(std::string& var, std::string name, std::string def, std::string description,
            Default listing = Default::shown);

  // Registers the on/off option -`name`, bound to `var`, which takes `def` at once; same rules.
  void Bool(bool& var, std::string name, bool def, std::string description);

  // Parses `args` left to right into the bound variables. Returns the arguments left after
  // option processing ended, or the first failure (values set before it stay set).
  [[nodiscard]] std::expected<std::vector<std::string>, Failure> Parse(
      std::span<const std::string> args);

  // Every place the last Parse took a value of option `name` from, in argument order; empty
  // for an option never given a value (an on/off option switched on by its bare name).
  std::vector<ValueSpot> Spots(std::string_view name) const;

  // Two lines per option, in byte order of the names: "  -NAME" (plus " string" for a text
  // option), then four spaces, a tab, the description and " (default D)" when D is shown.
  // A text default is shown quoted unless it is "", "0" or "false"; an on/off default only
  // when on, as "true".
  std::string Listing() const;

 private:
  struct option {
    std::string name;
    std::string description;
    std::string* text = nullptr;  // exactly one of text and onOff is set
    bool* onOff = nullptr;
    std::string textDefault;
    bool onOffDefault = false;
    Default listing = Default::shown;
    std::vector<ValueSpot> spots;
  };
  void add(option opt);
  option* find(std::string_view name);
  const option* find(std::string_view name) const;

  std::vector<option> options_;  // in order of registration
};

}  // namespace flags
