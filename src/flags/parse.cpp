// Registering options and reading the arguments into them.

#include <algorithm>
#include <cassert>
#include <optional>

#include "flags/flags.h"
#include "os/quote.h"

namespace flags {
namespace {

using std::string_view;

// The on/off words of the command line: fewer than a settings file accepts (no yes/no/on/off).
std::optional<bool> parseBool(string_view word) {
  // Words match exactly, so "tRUE" and the empty word of "-name=" both fall through to nullopt,
  // which Parse reports as an error.
  for (string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == on) return true;
  }
  for (string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == off) return false;
  }
  return std::nullopt;
}

std::unexpected<Failure> fail(std::string text) {
  return std::unexpected(Failure{.kind = Failure::Kind::error, .text = std::move(text)});
}

// `first` may equal args.size(), as when "--" is the last argument; the result is then empty.
std::vector<std::string> from(std::span<const std::string> args, std::size_t first) {
  return {args.begin() + static_cast<std::ptrdiff_t>(first), args.end()};
}

}  // namespace

void Set::add(option opt) {
  assert(!opt.name.empty() && opt.name.front() != '-' && opt.name.find('=') == std::string::npos);
  assert(find(opt.name) == nullptr && "option registered twice");
  options_.push_back(std::move(opt));
}

void Set::Text(std::string& var, std::string name, std::string def, std::string description,
               Default listing) {
  // `var` has to be set before `def` is moved into textDefault below.
  var = def;
  option opt;
  opt.name = std::move(name);
  opt.description = std::move(description);
  // Only the address is kept, so the variable must outlive every later Parse.
  opt.text = &var;
  opt.textDefault = std::move(def);
  opt.listing = listing;
  add(std::move(opt));
}

void Set::Bool(bool& var, std::string name, bool def, std::string description) {
  var = def;
  option opt;
  opt.name = std::move(name);
  opt.description = std::move(description);
  opt.onOff = &var;
  opt.onOffDefault = def;
  add(std::move(opt));
}

// The pointer leads into options_, so it holds only until the next add, which may reallocate the
// vector.
Set::option* Set::find(string_view name) {
  auto it = std::find_if(options_.begin(), options_.end(),
                         [name](const option& opt) { return opt.name == name; });
  return it == options_.end() ? nullptr : &*it;
}

const Set::option* Set::find(string_view name) const {
  // The other overload modifies nothing, so the cast only shares its search.
  return const_cast<Set*>(this)->find(name);
}

std::expected<std::vector<std::string>, Failure> Set::Parse(std::span<const std::string> args) {
  // Spots start afresh with each call, but the bound variables don't go back to their defaults.
  for (option& opt : options_) opt.spots.clear();

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The size test comes first because arg[1] is read below.
    if (arg.size() < 2 || arg[0] != '-') return from(args, i);
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) return from(args, i + 1);
      hyphens = 2;
    }
    // At least one byte follows the hyphens here, so front() is valid: "--" alone has already
    // returned, and "---x" leaves "-x".
    string_view name = string_view(arg).substr(hyphens);
    if (name.front() == '-' || name.front() == '=') return fail("bad flag syntax: " + arg);

    std::optional<string_view> attached;
    std::size_t valueAt = 0;
    // The first "=" splits, so a value may hold more of them. For "--name=a=b", eq is 4 and
    // valueAt is 2 + 4 + 1 = 7, where "a=b" begins.
    if (std::size_t eq = name.find('='); eq != string_view::npos) {
      attached = name.substr(eq + 1);
      name = name.substr(0, eq);
      valueAt = hyphens + eq + 1;
    }

    option* opt = find(name);
    if (opt == nullptr) {
      if (name == "h" || name == "help") {
        return std::unexpected(Failure{.kind = Failure::Kind::help, .text = {}});
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (opt->onOff != nullptr) {
      // The next argument isn't consumed: in "-v false" the word "false" ends option processing
      // and is kept.
      if (!attached) {
        *opt->onOff = true;
        continue;
      }
      std::optional<bool> on = parseBool(*attached);
      if (!on) {
        // Our own wording of the reason; only its ": invalid syntax" ending is fixed.
        std::string quoted = os::Quote(*attached);
        return fail("invalid boolean value " + quoted + " for -" + opt->name +
                    ": parse bool: parsing " + quoted + ": invalid syntax");
      }
      *opt->onOff = *on;
      opt->spots.push_back({i, valueAt});
      continue;
    }

    if (attached) {
      *opt->text = *attached;
      opt->spots.push_back({i, valueAt});
    } else if (i + 1 < args.size()) {
      // Stepping over the value keeps the loop from reading it as an option, even when it is "--".
      ++i;
      *opt->text = args[i];
      opt->spots.push_back({i, 0});
    } else {
      return fail("flag needs an argument: -" + opt->name);
    }
  }
  return std::vector<std::string>{};
}

// An unregistered name gives an empty list too.
std::vector<ValueSpot> Set::Spots(string_view name) const {
  const option* opt = find(name);
  return opt == nullptr ? std::vector<ValueSpot>{} : opt->spots;
}

}  // namespace flags
