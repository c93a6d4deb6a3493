#pragma once
// The settings file beside the program: chat server, account and TLS choice.

#include <string>
#include <string_view>

struct cfgStruct {
  std::string srv;     // chat server: host or address, optionally ":port"
  std::string usr;     // chat account, local@domain
  std::string pwd;     // its password
  bool notls = false;  // true: no TLS at connection time
};

// Reads `CfgFile` from the directory of the invocation path `argv0` (as received, not
// resolved). On any failure prints "Fail to read file: REASON" and ends the process with
// status 1. Main thread, before any other starts.
cfgStruct cfgRead(std::string_view CfgFile, std::string_view argv0);

// Where cfgRead looks: the directory part of argv0, made absolute against `cwd` and cleaned,
// joined with CfgFile. Pure, for tests.
std::string cfgPath(std::string_view CfgFile, std::string_view argv0, std::string_view cwd);
