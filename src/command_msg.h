#pragma once
// One chat request or answer, what else the chat sender writes, and the queues that carry them
// between tasks.

#include <memory>
#include <string>
#include <variant>

#include "os/bounded_queue.h"

namespace xmpp {
class RoundTrip;
}

struct commandMsg {
  std::string remote;   // the peer's chat address (full with resource, or bare)
  std::string message;  // the body
};

// Diagnostic rendering of a record: "{remote message}".
inline void AppendTo(std::string& out, const commandMsg& msg) {
  out += '{';
  out += msg.remote;
  out += ' ';
  out += msg.message;
  out += '}';
}

// The answer to a server's ping (XEP-0199), to its sender with its id.
struct pingAnswer {
  std::string to;
  std::string id;
};

// What the chat sender writes: a chat message to the bare address of its remote, the answer
// to a ping, or a round trip's request. A round trip put on the answer queue after answers is
// written after them, so its answer proves the server read them.
using outgoing = std::variant<commandMsg, pingAnswer, std::shared_ptr<xmpp::RoundTrip>>;

using commandQueue = os::BoundedQueue<commandMsg>;  // requests, to the workers
using answerQueue = os::BoundedQueue<outgoing>;     // answers and reminders, to the sender
