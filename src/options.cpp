// The command line of the program, and the exit with the usage text.

#include "options.h"

#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "flags/flags.h"
#include "os/diag.h"

namespace {

constexpr std::string_view usageLine = "usage: example [options]\n";
constexpr std::string_view anonymousNotice =
    "no username or password were given; attempting ANONYMOUS auth\n";

// An empty `errorLine` leaves just the usage line and the option listing.
usageExit usage(const flags::Set& set, const std::string& errorLine) {
  usageExit out;
  if (!errorLine.empty()) out.text = errorLine + '\n';
  out.text += usageLine;
  out.text += set.Listing();
  return out;
}

}  // namespace

std::expected<chatOptions, usageExit> readCommandLine(const cfgStruct& cfg, int argc, char** argv) {
  chatOptions options;
  flags::Set set;
  // The settings file's values are the defaults, so a user name from the command line can pair
  // with a password from the file.
  set.Text(options.server, "server", cfg.srv, "server");
  set.Text(options.username, "username", cfg.usr, "username");
  set.Text(options.password, "password", cfg.pwd, "password", flags::Default::hidden);
  set.Text(options.status, "status", "xa", "status");
  set.Text(options.statusMsg, "status-msg", "", "");
  set.Bool(options.notls, "notls", cfg.notls, "No TLS");
  set.Bool(options.debug, "debug", false, "debug output");
  set.Bool(options.session, "session", false, "use server session");

  std::vector<std::string> args;
  // These are copies without the program's name: args[i] is argv[i + 1], and overwriting argv
  // later leaves the parsed values alone.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = set.Parse(args);

  // Whatever the outcome: ps and /proc/PID/cmdline read this memory for the process's life.
  for (flags::ValueSpot spot : set.Spots("password")) {
    // The + 1 undoes that shift: a password found in args[2] lies in argv[3], `offset` bytes in.
    char* value = argv[spot.arg + 1] + spot.offset;
    std::memset(value, 'x', std::strlen(value));
  }

  if (!parsed) return std::unexpected(usage(set, parsed.error().text));
  // True when exactly one of the two is empty; both empty passes, as a login without an account.
  if (options.username.empty() != options.password.empty()) return std::unexpected(usage(set, ""));
  return options;
}

chatOptions commandLine(const cfgStruct& cfg, int argc, char** argv) {
  auto options = readCommandLine(cfg, argc, argv);
  // _exit skips exit handlers and stdio flushing; the usage text is not lost, because WriteErr
  // writes straight to the descriptor.
  if (!options) {
    os::WriteErr(options.error().text);
    ::_exit(2);
  }
  // Without debug output an anonymous login goes ahead with no notice.
  if (options->username.empty() && options->password.empty() && options->debug) {
    os::WriteErr(anonymousNotice);
  }
  return *std::move(options);
}
