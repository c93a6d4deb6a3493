#pragma once
// The chat link as the tasks see it: a connection that the reader receives from and the
// sender alone writes to. chat_link.h opens one over XMPP, console_link.h one on the terminal.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "command_msg.h"
#include "os/error.h"
#include "xmpp/client.h"

// What one receive delivers, whichever link delivers it.
using chatStanza = xmpp::Stanza;

class chatTalk {
 public:
  virtual ~chatTalk() = default;

  // The reader task. Blocks until one stanza has arrived, calling `beforeWait` (when given)
  // each time before it waits for the network. Writes nothing. An error of kind closed is
  // final: every later call fails the same way; kind stopped means the link was closed.
  virtual std::expected<chatStanza, os::Error> receive(const std::function<void()>& beforeWait) = 0;

  // The sender task. Writes every item of `batch`, in order, in as few writes as the link
  // allows, waiting for the network as long as it takes: a chat message goes to the bare
  // address of its remote, its text cut to what one stanza may carry. A message that cannot
  // be sent at all is reported on one line; a failing network goes unnoticed (the reader
  // sees it).
  virtual void write(std::span<const outgoing> batch) = 0;

  // The sender task, once: ends the link as its protocol asks (what the server's input called
  // for, a TLS close-notify), as far as the network takes it within a moment; a receive blocked then
  // fails with kind stopped.
  virtual void close() = 0;

  // Any thread: closes the link at once, sending nothing more; a receive or a write blocked
  // then fails (the receive with kind stopped).
  virtual void abort() = 0;

  // The robot's own account (the bare address it is logged in as); any thread.
  virtual std::string self() const = 0;

  // Any thread. A new round trip: the sender writes its request, the asker awaits its answer.
  virtual std::shared_ptr<xmpp::RoundTrip> askRoundTrip() = 0;

  // Any thread. When the server was last heard from; now while bytes wait unread.
  virtual std::chrono::steady_clock::time_point lastHeard() const = 0;
};
