#pragma once
// The chat link as the tasks see it: a connection that receives stanzas and sends chat
// messages (chat_link.h and console_link.h open one), and the two tasks that join it to the
// queues.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "command_msg.h"
#include "config.h"
#include "os/error.h"
#include "worker.h"
#include "works/works.h"
#include "xmpp/client.h"

// What one receive delivers, whichever link delivers it.
using chatStanza = xmpp::Stanza;

class chatTalk {
 public:
  virtual ~chatTalk() = default;

  // Reader task only. Blocks until one stanza has arrived. An error of kind closed is final:
  // every later call fails the same way; kind stopped means close() was called.
  virtual std::expected<chatStanza, os::Error> receive() = 0;

  // One thread at a time, while the reader receives. Sends a chat message after what reply
  // held, waiting for the network as long as it takes; its text is cut to what one stanza may
  // carry; a message that cannot be sent at all is reported on one line, a failing network
  // goes unnoticed (the reader sees it).
  virtual void send(const std::string& to, const std::string& text) = 0;

  // Reader task only. As send, but never waits: the message leaves before the reader next
  // reads from the network, with the others held, as far as the network takes them at once;
  // the rest leaves while receiving goes on, or before the next send or flush.
  virtual void reply(const std::string& to, const std::string& text) = 0;

  // Any thread. True while replies wait because the network did not take them at once.
  virtual bool backlogged() const = 0;

  // Any thread. Sends what reply held, waiting for the network as long as it takes.
  virtual void flush() = 0;

  // Reader task only. Sends what reply held as far as the network takes it at once; false
  // when some is left waiting for room.
  virtual bool flushNow() = 0;

  // Entry point only, at shutdown; a receive blocked at that moment fails.
  virtual void close() = 0;

  // The robot's own account (the bare address it is logged in as); any thread.
  virtual std::string self() const = 0;

  // Any thread, while the reader receives. A round trip to the server, answered within
  // `timeout` (xmpp::Client::RoundTrip): the error says why not.
  virtual std::expected<void, os::Error> roundTrip(std::chrono::milliseconds timeout) = 0;

  // Any thread. When the server was last heard from.
  virtual std::chrono::steady_clock::time_point lastHeard() const = 0;
};

// Who may put answers on their way: the sender while it sends one (and what the reader's
// replies left), or the reader while it answers at once; never both. And how many answers
// the sender has written, in the order of the answer queue's places.
struct senderState {
  std::mutex sending;

  // Blocks until the answer put at `place` (BoundedQueue::put) has been written. Any thread.
  void awaitWritten(std::uint64_t place) {
    std::unique_lock lock(progress_);
    wrote_.wait(lock, [&] { return written_ >= place; });
  }
  // The sender, after each answer.
  void wroteOne() {
    {
      std::lock_guard lock(progress_);
      ++written_;
    }
    wrote_.notify_all();
  }

 private:
  std::mutex progress_;
  std::condition_variable wrote_;
  std::uint64_t written_ = 0;
};

// What the reader needs to answer a request itself, without a hand-over (answeredAtOnce).
struct readerShortcut {
  const works::Table& commands;
  workerSlots& slots;
  commandQueue& ansChan;
  senderState& sender;
  unknownCommandLimit& unknown;
};

// Answers `request` on the reader's own thread when that changes nothing anyone can see of
// the worker pipeline; false when the request must go to comChan. Reader task only.
bool answeredAtOnce(chatTalk& talk, const commandMsg& request, const readerShortcut& shortcut);

// A link that failed for good: prints `why`, closes the link and ends the process with status
// 3. Nothing reconnects, so that a service manager starts us again rather than we spin on a
// connection that fails at once forever. Any thread.
[[noreturn]] void linkLost(chatTalk& talk, const os::Error& why);

// Puts every received chat message on `command` as {sender, body}, except bounces and the
// robot's own messages (answering them could loop forever), and those answeredAtOnce takes;
// prints receive failures. When the connection has failed for good it closes it and ends the
// process with status 3; it returns quietly once the link was closed at shutdown.
void jabberReader(chatTalk& talk, commandQueue& command, const readerShortcut& shortcut);

// Sends every answer taken from `msgChan` as a chat message to the bare address of its remote,
// each after whatever the reader's replies left waiting; those it also sends when the reader
// nudges msgChan.
[[noreturn]] void jabberSender(chatTalk& talk, commandQueue& msgChan, senderState& state);

