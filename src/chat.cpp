#include "chat.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "os/diag.h"

std::string bareAddress(const std::string& address) {
  return address.substr(0, address.find('/'));
}

bool sameAccount(const std::string& a, const std::string& b) {
  std::string_view x = a, y = b;
  x = x.substr(0, x.find('/'));
  y = y.substr(0, y.find('/'));
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return !x.empty() && x.size() == y.size() &&
         std::equal(x.begin(), x.end(), y.begin(), [&](char p, char q) { return lower(p) == lower(q); });
}

void jabberReader(chatTalk& talk, commandQueue& command) {
  const std::string self = talk.self();
  for (;;) {
    auto stanza = talk.receive();
    if (!stanza) {
      // The entry point closed the link and is ending the process with its own status.
      if (stanza.error().kind() == os::Error::Kind::stopped) return;
      os::diag(stanza.error());
      if (stanza.error().kind() == os::Error::Kind::closed) {
        // Nothing reconnects: end so that a service manager can start us again, rather than
        // spin on a connection that fails at once forever.
        talk.close();
        ::_exit(3);
      }
      continue;
    }
    // A message of type error is a bounce of one of ours, and one from our own account may be
    // our own reminder or answer: answering either could loop forever.
    if (stanza->kind == chatStanza::Kind::message && stanza->type != "error" &&
        !sameAccount(stanza->from, self)) {
      commandMsg request{std::move(stanza->from), std::move(stanza->body)};
      if (!command.tryPut(request)) {
        // Answers held for our next read must not wait as long as the workers do.
        talk.flush();
        command.put(std::move(request));
      }
    }
  }
}

void jabberSender(chatTalk& talk, commandQueue& msgChan) {
  msgChan.serve(
      0, [&talk](int, commandMsg answer) { talk.send(bareAddress(answer.remote), answer.message); },
      [](const commandMsg&) { return true; });
}
