#pragma once

#include <chrono>

#include "command_msg.h"
#include "works/works.h"

// Takes requests from msgChan forever, runs each as a command line and puts the answer,
// addressed to the request's remote, on ansChan. `waitFor` is the pause of "wait". While the
// worker is idle, a request that answers at once runs on the thread that puts it, in this
// worker's name.
[[noreturn]] void worker(int workerNum, commandQueue& msgChan, commandQueue& ansChan,
                         std::chrono::milliseconds waitFor = works::DefaultWait);

// The words of a command line: split at every single space, nothing trimmed, so "" gives {""}.
std::vector<std::string> splitWords(const std::string& body);
