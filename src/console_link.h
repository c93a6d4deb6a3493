#pragma once
// The chat link on the terminal, for trying the process and for its lifecycle tests without a
// chat server: each line of standard input is a message ("SENDER<TAB>BODY", or just BODY from
// "console"), and each answer is written to standard error as "TO<TAB>TEXT" with line feeds
// shown as "\n".

#include <memory>

#include "chat_talk.h"
#include "config.h"

// Parses the command line over the defaults in `cfg` (status 2 on an error, as the XMPP link)
// and opens the terminal link; its own address is the -username given.
std::unique_ptr<chatTalk> consoleClient(const cfgStruct& cfg, int argc, char** argv);
