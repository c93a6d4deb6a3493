#pragma once
// The chat link as the tasks see it: a connection that receives stanzas and sends chat
// messages, the call that opens it from the settings and the command line, and the two tasks
// that join it to the queues.

#include <expected>
#include <memory>
#include <string>

#include "command_msg.h"
#include "config.h"
#include "os/error.h"

// What one receive delivers.
struct chatStanza {
  enum class Kind { message, presence, iq };
  Kind kind = Kind::message;
  std::string from;  // as delivered: a full address with resource, or empty
  std::string type;  // the "type" attribute
  std::string body;  // the message's body text, empty when it has none
};

class chatTalk {
 public:
  virtual ~chatTalk() = default;

  // Reader task only. Blocks until one stanza has arrived. An error of kind closed is final:
  // every later call fails the same way; kind stopped means close() was called.
  virtual std::expected<chatStanza, os::Error> receive() = 0;

  // One thread at a time, while the reader receives. Sends a chat message, its text cut to
  // what one stanza may carry; a message that cannot be sent at all is reported on one line,
  // a failing network goes unnoticed (the reader sees it).
  virtual void send(const std::string& to, const std::string& text) = 0;

  // Reader task only. Sends at once what sends from the reader's own thread may still hold.
  virtual void flush() {}

  // Entry point only, at shutdown; a receive blocked at that moment fails.
  virtual void close() = 0;

  // The robot's own account (the bare address it is logged in as); any thread.
  virtual std::string self() const = 0;
};

// Parses the command line over the defaults in `cfg` and opens the chat connection.
// Ends the process with status 2 on a command-line error, status 3 when it cannot connect.
std::unique_ptr<chatTalk> jabberClient(const cfgStruct& cfg, int argc, char** argv);

// Puts every received chat message on `command` as {sender, body}, except bounces and the
// robot's own messages (answering them could loop forever); prints receive failures.
// When the connection has failed for good it closes it and ends the process with status 3;
// it returns quietly once the link was closed at shutdown.
void jabberReader(chatTalk& talk, commandQueue& command);

// Sends every answer taken from `msgChan` as a chat message to the bare address of its remote.
// While it is idle, an answer is sent by the thread that puts it.
[[noreturn]] void jabberSender(chatTalk& talk, commandQueue& msgChan);

// The address up to its first "/", the whole address when it has none.
std::string bareAddress(const std::string& address);

// Whether two addresses name the same account: their bare addresses alike but for the case of
// ASCII letters (both parts compare without case, RFC 7622). An empty address names none.
bool sameAccount(const std::string& a, const std::string& b);
