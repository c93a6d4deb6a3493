// Bytes split at NUL into an argument vector, parsed by the program's eight options: once
// through flags::Set directly, once through readCommandLine with its password blanking.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "flags/flags.h"
#include "options.h"

namespace {

// The variables that registerAll ties to the options; Parse fills them, so they must stay alive
// while the set is parsed.
struct Bound {
  std::string server, username, password, status, statusMsg;
  bool notls = false, debug = false, session = false;
};

// Used for both the direct parse and the later search for password spots. The names must match
// those readCommandLine accepts, or the two would disagree about which bytes are a password.
void registerAll(flags::Set& set, Bound& b) {
  set.Text(b.server, "server", "", "server");
  set.Text(b.username, "username", "", "username");
  set.Text(b.password, "password", "", "password", flags::Default::hidden);
  set.Text(b.status, "status", "xa", "status");
  set.Text(b.statusMsg, "status-msg", "", "");
  set.Bool(b.notls, "notls", false, "No TLS");
  set.Bool(b.debug, "debug", false, "debug output");
  set.Bool(b.session, "session", false, "use server session");
}

// Each spot must lie inside its argument; the last one of a text option holds its value.
void checkSpots(const flags::Set& set, const std::vector<std::string>& args, std::string_view name,
                const std::string& value, bool parsed) {
  std::vector<flags::ValueSpot> spots = set.Spots(name);
  for (std::size_t i = 0; i < spots.size(); ++i) {
    // An offset equal to the argument's size is allowed: it marks an empty value at the end.
    if (spots[i].arg >= args.size() || spots[i].offset > args[spots[i].arg].size()) std::abort();
    // Arguments must strictly rise, so each holds at most one spot and back() is the last one
    // given.
    if (i > 0 && spots[i].arg <= spots[i - 1].arg) std::abort();
  }
  if (parsed && !spots.empty()) {
    const flags::ValueSpot& last = spots.back();
    // A value runs to the end of its argument: offset 10 in "-password=abc" stands for "abc".
    if (std::string_view(args[last.arg]).substr(last.offset) != value) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the settings-file defaults the command line is read over.
  const std::uint8_t defaults = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> args;
  // Runs at least once, so no bytes give one empty argument, and a trailing NUL adds an empty last
  // one.
  while (true) {
    std::size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == rest.npos) break;
    rest.remove_prefix(nul + 1);
  }

  {
    flags::Set set;
    Bound b;
    registerAll(set, b);
    auto parsed = set.Parse(args);
    // Only a failure of kind `error` has to carry text; other kinds may leave it empty.
    if (!parsed && parsed.error().kind == flags::Failure::Kind::error &&
        parsed.error().text.empty()) {
      std::abort();
    }
    for (auto [name, value] : {std::pair<std::string_view, const std::string*>{"server", &b.server},
                               {"username", &b.username},
                               {"password", &b.password},
                               {"status", &b.status},
                               {"status-msg", &b.statusMsg}}) {
      checkSpots(set, args, name, *value, parsed.has_value());
    }
    if (parsed && parsed->size() > args.size()) std::abort();
    std::string listing = set.Listing();
    if (listing.empty()) std::abort();
  }

  // Each of the low four bits sets one field. A value of 5, for example, gives a server and a
  // password but no user name, which tests the pairing check below.
  cfgStruct cfg;
  if (defaults & 1) cfg.srv = "127.0.0.1:5222";
  if (defaults & 2) cfg.usr = "bot@localhost";
  if (defaults & 4) cfg.pwd = "file-secret";
  cfg.notls = (defaults & 8) != 0;

  // argv as the kernel hands it over: writable, NUL-terminated, after the program's name.
  std::vector<std::vector<char>> storage;
  storage.push_back({'p', '\0'});
  for (const std::string& a : args) {
    storage.emplace_back(a.begin(), a.end());
    storage.back().push_back('\0');
  }
  std::vector<char*> argv;
  // Pointers are taken only after every buffer is complete, since adding a terminator may move its
  // bytes.
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The count leaves out the closing null pointer, as argc does.
  auto options = readCommandLine(cfg, static_cast<int>(argv.size() - 1), argv.data());
  if (options) {
    // Success means that user name and password are both set or both empty.
    if (options->username.empty() != options->password.empty()) std::abort();
  } else if (options.error().text.find("usage: ") == std::string::npos) {
    std::abort();
  }

  // Every password value read is blanked in place; no other argument byte changes.
  flags::Set set;
  // `args` still holds the original bytes, as readCommandLine was given copies, so parsing it
  // again finds where the blanks must be.
  Bound b;
  registerAll(set, b);
  (void)set.Parse(args);
  std::vector<flags::ValueSpot> spots = set.Spots("password");
  for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
    std::string_view now(argv[i]);
    // argv[0] is the program's name, so argv[i] belongs to args[i - 1].
    const std::string& before = args[i - 1];
    if (now.size() != before.size()) std::abort();
    // Without a spot the blank part is empty and the whole argument must be unchanged. With offset
    // 10 in a 13-byte argument, ten bytes must match and the last three must be 'x'.
    std::size_t blankFrom = now.size();
    for (const flags::ValueSpot& spot : spots) {
      if (spot.arg == i - 1) blankFrom = spot.offset;
    }
    if (now.substr(0, blankFrom) != std::string_view(before).substr(0, blankFrom)) std::abort();
    if (now.substr(blankFrom).find_first_not_of('x') != std::string_view::npos) std::abort();
  }
  // The password returned must be the original value, not its blanks. Without a spot it did not
  // come from the arguments, so there is nothing to compare.
  if (options && !spots.empty()) {
    const flags::ValueSpot& last = spots.back();
    if (options->password != std::string_view(args[last.arg]).substr(last.offset)) std::abort();
  }
  return 0;
}
