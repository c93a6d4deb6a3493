#include "worker.h"

#include <string_view>
#include <utility>

#include "os/diag.h"
#include "xmpp/address.h"

unknownCommandLimit::unknownCommandLimit(clock now) : now_(std::move(now)) {}

bool unknownCommandLimit::mayAnswer(std::string_view remote) {
  std::string key = xmpp::AccountKey(remote);
  {
    std::lock_guard hold(lock_);
    const auto now = now_();
    forgetEnded(now);
    auto [sender, fresh] = senders_.try_emplace(std::move(key), budget{now});
    if (fresh) byStart_.push_back(sender);
    budget& spent = sender->second;
    if (spent.answered < answersPerMinute) {
      ++spent.answered;
      return true;
    }
    if (std::exchange(spent.told, true)) return false;
  }
  os::Diag("unknown commands from " + xmpp::BareAddress(remote) +
           ": no answer for the rest of the minute");
  return false;
}

std::size_t unknownCommandLimit::senders() const {
  std::lock_guard hold(lock_);
  return senders_.size();
}

// Minutes begin in clock order, so the ended ones wait at the front: a flood from many senders
// holds memory for one minute's senders only, and each ended one costs a single look.
void unknownCommandLimit::forgetEnded(instant now) {
  while (!byStart_.empty() && now - byStart_.front()->second.start >= minute) {
    senders_.erase(byStart_.front());
    byStart_.pop_front();
  }
}

std::vector<std::string> splitWords(const std::string& body) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    std::size_t space = body.find(' ', start);
    words.push_back(body.substr(start, space - start));
    if (space == std::string::npos) return words;
    start = space + 1;
  }
}

std::optional<commandMsg> answerRequest(int workerNum, const commandMsg& request,
                                        const works::Table& commands,
                                        unknownCommandLimit& unknown) {
  os::Diag("Worker = ", workerNum, "message= ", request.message);
  std::vector<std::string> words = splitWords(request.message);
  auto command = commands.find(words.front());
  if (command == commands.end()) {
    // An empty body is a typing notification or the like: no answer.
    if (request.message.empty() || !unknown.mayAnswer(request.remote)) return std::nullopt;
    return commandMsg{request.remote, "неизвестная комманда"};
  }
  works::Result result = command->second.run(std::span(words).subspan(1));
  return commandMsg{request.remote, result ? std::move(*result) : result.error().text()};
}

bool answersAtOnce(const commandMsg& request, const works::Table& commands) {
  std::string_view body = request.message;
  auto command = commands.find(body.substr(0, body.find(' ')));
  return command == commands.end() || command->second.answersAtOnce;
}

void worker(int workerNum, commandQueue& msgChan, answerQueue& ansChan,
            const works::Table& commands, workerSlots& slots, unknownCommandLimit& unknown) {
  for (;;) {
    commandMsg request = msgChan.take();
    // A worker blocked on a full answer queue is busy too: the slot covers the put.
    slots.begin(workerNum);
    if (auto answer = answerRequest(workerNum, request, commands, unknown)) {
      ansChan.put(std::move(*answer));
    }
    slots.end(workerNum);
  }
}

// The shortcut past the pipeline. Handing a request to a worker and its answer to the sender
// costs thread hand-overs, and for a command that answers at once they are most of the work:
// measured by bench/run on one machine, 0.056 s of CPU per 1,000 echo commands through the
// pipeline, 0.006 s answered here, the answers of a burst in one write.
// Taken only when nothing anyone can see would differ: the command answers at once; a worker
// is idle, and the command runs in its slot and prints its line, so five at most run and a
// sixth still queues; no answer waits on ansChan, so none is overtaken (the sender writes its
// lane first); and the sender keeps up with the lane, so that the reader never stops reading
// for its own answers.
bool answeredAtOnce(const commandMsg& request, const readerShortcut& shortcut) {
  if (!answersAtOnce(request, shortcut.commands) || shortcut.lane.busy() ||
      !shortcut.ansChan.empty()) {
    return false;
  }
  std::optional<int> worker = shortcut.slots.claimIdle();
  if (!worker) return false;
  if (auto answer = answerRequest(*worker, request, shortcut.commands, shortcut.unknown)) {
    shortcut.lane.put(std::move(*answer));
  }
  shortcut.slots.end(*worker);
  return true;
}
