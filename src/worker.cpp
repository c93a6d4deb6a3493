#include "worker.h"

#include <string_view>

#include "os/diag.h"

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
                                        const works::Table& commands) {
  os::Diag("Worker = ", workerNum, "message= ", request.message);
  std::vector<std::string> words = splitWords(request.message);
  auto command = commands.find(words.front());
  if (command == commands.end()) {
    // An empty body is a typing notification or the like: no answer.
    if (request.message.empty()) return std::nullopt;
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

void worker(int workerNum, commandQueue& msgChan, commandQueue& ansChan,
            const works::Table& commands, workerSlots& slots) {
  for (;;) {
    commandMsg request = msgChan.take();
    // A worker blocked on a full answer queue is busy too: the slot covers the put.
    slots.begin(workerNum);
    if (auto answer = answerRequest(workerNum, request, commands)) ansChan.put(std::move(*answer));
    slots.end(workerNum);
  }
}
