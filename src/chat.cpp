#include "chat.h"

#include <unistd.h>

#include "os/diag.h"
#include "xmpp/address.h"

// The shortcut past the pipeline. Handing a request to a worker and its answer to the sender
// costs two thread hand-overs, and for a command that answers at once they are most of the
// work: measured by bench/run on one machine, 0.043 s of CPU per 1,000 echo commands through
// the pipeline, 0.006 s answered here (bench/results.md).
// Taken only when nothing anyone can see would differ: the command answers at once; a worker
// is idle, and the command runs in its slot and prints its line, so five at most run and a
// sixth still queues; no answer waits on ansChan or in the sender, so none is overtaken; and
// no reply waits for room, so the reader never stops reading for its replies, which wait in
// the link (written before the next read, as far as the network takes them; the rest by the
// sender, ahead of its next answer).
bool answeredAtOnce(chatTalk& talk, const commandMsg& request, const readerShortcut& shortcut) {
  if (!answersAtOnce(request, shortcut.commands) || talk.backlogged()) return false;
  // The sender waits meanwhile, so whatever it sends next goes after this reply.
  std::unique_lock sending(shortcut.sender.sending, std::try_to_lock);
  if (!sending || !shortcut.ansChan.empty()) return false;
  std::optional<int> worker = shortcut.slots.claimIdle();
  if (!worker) return false;
  if (auto answer = answerRequest(*worker, request, shortcut.commands, shortcut.unknown)) {
    talk.reply(xmpp::BareAddress(answer->remote), answer->message);
  }
  shortcut.slots.end(*worker);
  return true;
}

void linkLost(chatTalk& talk, const os::Error& why) {
  os::Diag(why);
  talk.close();
  ::_exit(3);
}

void jabberReader(chatTalk& talk, commandQueue& command, const readerShortcut& shortcut) {
  const std::string self = talk.self();
  for (;;) {
    auto stanza = talk.receive();
    if (!stanza) {
      // The entry point closed the link and is ending the process with its own status.
      if (stanza.error().kind() == os::Error::Kind::stopped) return;
      if (stanza.error().kind() == os::Error::Kind::closed) linkLost(talk, stanza.error());
      os::Diag(stanza.error());
      continue;
    }
    // A message of type error is a bounce of one of ours, and one from our own account may be
    // our own reminder or answer: answering either could loop forever.
    if (stanza->kind == chatStanza::Kind::message && stanza->type != "error" &&
        !xmpp::SameAccount(stanza->from, self)) {
      commandMsg request{std::move(stanza->from), std::move(stanza->body)};
      if (answeredAtOnce(talk, request, shortcut)) continue;
      if (!command.tryPut(request)) {
        // Replies held for our next read must not wait as long as the workers may: what the
        // network does not take now, the sender takes over while this thread waits for room.
        if (!talk.flushNow()) shortcut.ansChan.nudge();
        command.put(std::move(request));
      }
    }
  }
}

void jabberSender(chatTalk& talk, commandQueue& msgChan, senderState& state) {
  for (;;) {
    // The answer stays queued while the reader's waiting replies go first, as it would behind
    // a sender still busy with an earlier answer. The reader nudges when it leaves replies to
    // the sender without an answer.
    msgChan.awaitItem();
    std::lock_guard sending(state.sending);
    talk.flush();
    if (std::optional<commandMsg> answer = msgChan.tryTake()) {
      talk.send(xmpp::BareAddress(answer->remote), answer->message);
      state.wroteOne();
    }
  }
}
