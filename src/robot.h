#pragma once
// The robot from start to end, over whichever chat link its executable chooses.

#include <memory>

#include "chat_talk.h"
#include "config.h"

// Parses the command line over the settings and opens the chat link; ends the process itself
// when it cannot (chat.h).
using chatLinkFactory = std::unique_ptr<chatTalk> (*)(const cfgStruct& cfg, int argc, char** argv);

// Reads the settings file, opens the link with `openLink`, starts the tasks, waits for SIGINT
// and ends the process. Main thread, before any other thread starts.
[[noreturn]] void runRobot(int argc, char** argv, chatLinkFactory openLink);
