#pragma once
// The program's command line: eight options over the defaults of the settings file, and the
// check that the account is either whole or absent.

#include <expected>
#include <string>

#include "config.h"

struct chatOptions {
  std::string server, username, password, status, statusMsg;
  bool notls = false, debug = false, session = false;
};

// Why the program must stop with status 2.
struct usageExit {
  std::string text;  // everything for standard error: the error line, if any, then the usage text
};

// Registers the eight options over the defaults of cfg and parses argv[1..argc-1]; fails on a
// command-line error, a help request, or exactly one of user name and password empty. Every
// password value it read is overwritten in argv with 'x' bytes (the result keeps a copy).
// Writes nothing. Main thread, before other threads start.
std::expected<chatOptions, usageExit> readCommandLine(const cfgStruct& cfg, int argc, char** argv);

// readCommandLine, then: on failure writes its text to standard error and ends the process
// with status 2; with no account and -debug writes the anonymous-login notice there.
// Main thread, before other threads start.
chatOptions commandLine(const cfgStruct& cfg, int argc, char** argv);
