#include "worker.h"

#include <vector>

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

namespace {

void answer(int workerNum, commandMsg request, commandQueue& ansChan,
            std::chrono::milliseconds waitFor) {
  os::diag("Worker = ", workerNum, "message= ", request.message);
  std::vector<std::string> words = splitWords(request.message);
  works::Table table = works::Works(waitFor);
  auto command = table.find(words.front());
  if (command == table.end()) {
    // An empty body is a typing notification or the like: no answer.
    if (!request.message.empty()) ansChan.put({request.remote, "неизвестная комманда"});
    return;
  }
  works::Result result = command->second(std::span(words).subspan(1));
  ansChan.put({std::move(request.remote), result ? std::move(*result) : result.error().text()});
}

bool answersAtOnce(const commandMsg& request) {
  std::string_view body = request.message;
  return works::AnswersAtOnce(body.substr(0, body.find(' ')));
}

}  // namespace

void worker(int workerNum, commandQueue& msgChan, commandQueue& ansChan,
            std::chrono::milliseconds waitFor) {
  msgChan.serve(
      workerNum,
      [&ansChan, waitFor](int num, commandMsg request) {
        answer(num, std::move(request), ansChan, waitFor);
      },
      answersAtOnce);
}
