#include "chat.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

#include "os/diag.h"
#include "xmpp/address.h"

namespace {

// How long the sender may take to end the link: at once on a healthy link; a sender stuck on
// a server that reads nothing would take for ever.
constexpr auto closeBound = std::chrono::milliseconds(250);

}  // namespace

void closeLink(chatTalk& talk, senderLane& lane) {
  lane.closeLink(closeBound);
  talk.abort();
}

void linkLost(chatTalk& talk, senderLane& lane, const os::Error& why) {
  os::Diag(why);
  closeLink(talk, lane);
  ::_exit(3);
}

void jabberReader(chatTalk& talk, commandQueue& command, const readerShortcut& shortcut,
                  senderGate& senders) {
  const std::string self = talk.self();
  senderLane& lane = shortcut.lane;
  // What this thread left in the lane leaves before it waits for the server.
  const std::function<void()> beforeWait = [&lane] { lane.wake(); };
  for (;;) {
    auto stanza = talk.receive(beforeWait);
    if (!stanza) {
      // The entry point closed the link and is ending the process with its own status.
      if (stanza.error().kind() == os::Error::Kind::stopped) return;
      if (stanza.error().kind() == os::Error::Kind::closed) linkLost(talk, lane, stanza.error());
      os::Diag(stanza.error());
      continue;
    }
    if (stanza->ping) {
      lane.put(pingAnswer{std::move(stanza->from), std::move(stanza->id)});
      continue;
    }
    // A message of type error is a bounce of one of ours, and one from our own account may be
    // our own reminder or answer: answering either could loop forever.
    if (stanza->kind == chatStanza::Kind::message && stanza->type != "error" &&
        !xmpp::SameAccount(stanza->from, self) && senders.admits(stanza->from)) {
      commandMsg request{std::move(stanza->from), std::move(stanza->body)};
      if (answeredAtOnce(request, shortcut)) continue;
      if (!command.tryPut(request)) {
        // What the lane holds must not wait as long as the workers may.
        lane.wake();
        command.put(std::move(request));
      }
    }
  }
}

void jabberSender(chatTalk& talk, answerQueue& msgChan, senderLane& lane) {
  std::vector<outgoing> batch;
  for (;;) {
    msgChan.awaitItem();
    senderLane::taken urgent = lane.take();
    batch = std::move(urgent.items);
    msgChan.takeAll(batch);
    if (!batch.empty()) talk.write(batch);
    batch.clear();
    if (urgent.close) {
      talk.close();
      lane.closed();
    }
  }
}
