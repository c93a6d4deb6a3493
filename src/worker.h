#pragma once
// The five workers: each takes a request, runs it as a command line and puts the answer on
// the answer queue. The chat reader may also run a request under an idle worker's number
// (chat.h); the slots keep that to one command per number, five at most.

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_msg.h"
#include "sender_lane.h"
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

// How many answers to unknown commands each sender gets. A peer that answers every message
// (another robot) would otherwise trade fixed answers with us forever, and the server's offline
// store would start it again after every restart. A sender's minute begins with the first
// unknown command it sends after its last minute ended (a bucket per sender, not a sliding
// window); senders are told apart by bare address, ASCII case ignored (RFC 7622). Any thread.
class unknownCommandLimit {
 public:
  using instant = std::chrono::steady_clock::time_point;
  using clock = std::function<instant()>;
  static constexpr int answersPerMinute = 10;
  static constexpr std::chrono::minutes minute{1};

  explicit unknownCommandLimit(clock now = [] { return std::chrono::steady_clock::now(); });

  // Whether the sender `remote` gets one more answer to an unknown command now. Its first
  // refusal in a minute prints one line saying so.
  bool mayAnswer(std::string_view remote);

  // How many senders are remembered: those whose minute has not ended yet.
  std::size_t senders() const;

 private:
  struct budget {
    instant start;
    int answered = 0;
    bool told = false;
  };
  using senderMap = std::map<std::string, budget, std::less<>>;

  void forgetEnded(instant now);

  clock now_;
  mutable std::mutex lock_;
  senderMap senders_;
  std::deque<senderMap::iterator> byStart_;  // senders_ in the order their minutes began
};

// Runs `request` as worker `workerNum`: prints the worker's diagnostic line, splits the body
// into words and runs the command the first names. The answer, addressed to the request's
// remote; nothing for an empty body, nor for an unknown command past the sender's limit.
// Any thread.
std::optional<commandMsg> answerRequest(int workerNum, const commandMsg& request,
                                        const works::Table& commands,
                                        unknownCommandLimit& unknown);

// Whether `request` is answered at once from memory: its command answers at once, or the
// body names no command (the answer is a fixed text, or none for an empty body).
bool answersAtOnce(const commandMsg& request, const works::Table& commands);

// Takes requests from msgChan forever, each in its slot: answerRequest, then the answer on
// ansChan. Worker thread only.
[[noreturn]] void worker(int workerNum, commandQueue& msgChan, answerQueue& ansChan,
                         const works::Table& commands, workerSlots& slots,
                         unknownCommandLimit& unknown);

// What the chat reader needs to answer a request itself, without a hand-over
// (answeredAtOnce).
struct readerShortcut {
  const works::Table& commands;
  workerSlots& slots;
  answerQueue& ansChan;
  senderLane& lane;
  unknownCommandLimit& unknown;
};

// Answers `request` on the calling thread, its answer put in the sender's lane, when that
// changes nothing anyone can see of the worker pipeline; false when the request must go to
// the workers. The chat reader only.
bool answeredAtOnce(const commandMsg& request, const readerShortcut& shortcut);

// The words of a command line: split at every single space, nothing trimmed, so "" gives {""}.
std::vector<std::string> splitWords(const std::string& body);
