#pragma once
// The five workers: each takes a request, runs it as a command line and puts the answer on
// the answer queue. The chat reader may also run a request under an idle worker's number
// (chat.h); the slots keep that to one command per number, five at most.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_msg.h"
#include "works/works.h"

inline constexpr int workerCount = 5;

// Which worker numbers have a command running: each command runs in its worker's slot, from
// its diagnostic line until its answer is queued. Any thread.
class workerSlots {
 public:
  // Worker `n` starts a command; waits while a command of the reader holds that number.
  void begin(int n) { busy_[n].lock(); }
  void end(int n) { busy_[n].unlock(); }

  // The lowest number with no command running, its slot taken until end(); nullopt when all
  // five are busy.
  std::optional<int> claimIdle() {
    for (int n = 0; n < workerCount; ++n) {
      if (busy_[n].try_lock()) return n;
    }
    return std::nullopt;
  }

 private:
  std::array<std::mutex, workerCount> busy_;
};

// Runs `request` as worker `workerNum`: prints the worker's diagnostic line, splits the body
// into words and runs the command the first names. The answer, addressed to the request's
// remote; nothing for an empty body. Any thread.
std::optional<commandMsg> answerRequest(int workerNum, const commandMsg& request,
                                        const works::Table& commands);

// Whether `request` is answered at once from memory: its command answers at once, or the
// body names no command (the answer is a fixed text, or none for an empty body).
bool answersAtOnce(const commandMsg& request, const works::Table& commands);

// Takes requests from msgChan forever, each in its slot: answerRequest, then the answer on
// ansChan. Worker thread only.
[[noreturn]] void worker(int workerNum, commandQueue& msgChan, commandQueue& ansChan,
                         const works::Table& commands, workerSlots& slots);

// The words of a command line: split at every single space, nothing trimmed, so "" gives {""}.
std::vector<std::string> splitWords(const std::string& body);
