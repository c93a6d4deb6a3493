#pragma once
// The chat link over XMPP.

#include <memory>

#include "chat_talk.h"
#include "config.h"

// Parses the command line over the defaults in `cfg` and opens the chat connection.
// Ends the process with status 2 on a command-line error, status 3 when it cannot connect.
std::unique_ptr<chatTalk> jabberClient(const cfgStruct& cfg, int argc, char** argv);
