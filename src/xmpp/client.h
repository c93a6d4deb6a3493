#pragma once
// A small blocking XMPP client (RFC 6120, RFC 6121): open, receive, write, close. After the
// login one thread receives and one thread writes; the receiving thread never writes, so what
// the server's stanzas call for (an answer to its ping) is the writer's to send.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "os/error.h"
#include "xmpp/round_trip.h"

namespace xmpp {

struct Element;  // a parsed element of the stream, inside the module

struct Options {
  std::string server;    // host or host:port; empty: the user's domain
  std::string user;      // local@domain; empty with an empty password: anonymous login
  std::string password;
  bool noTls = false;    // no TLS at connection time (STARTTLS is still taken when offered)
  bool debug = false;    // copy every received chunk to standard error
  bool session = false;  // send a session request after binding
  std::string show;      // initial presence
  std::string status;
};

// One received stanza, as a receive hands it over.
struct Stanza {
  enum class Kind { message, presence, iq };
  Kind kind = Kind::message;
  std::string from;  // as delivered: a full address with resource, or empty
  std::string type;  // the "type" attribute
  std::string body;  // a message's body text, empty when it has none
  std::string id;    // an iq's "id"
  bool ping = false;  // an XEP-0199 ping, to be answered with PingAnswer by the writer
};

class Client {
 public:
  // Connects, negotiates TLS, authenticates, binds and sends the initial presence, all on the
  // calling thread.
  static std::expected<std::unique_ptr<Client>, os::Error> Open(const Options& options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The receiving thread. Blocks until a complete stanza has arrived; `beforeWait`, when
  // given, is called each time before it waits for the network. Takes the answers to round
  // trips itself; writes nothing. An error of kind closed is final: every later call returns
  // it at once.
  std::expected<Stanza, os::Error> Receive(const std::function<void()>& beforeWait = {});

  // The writing thread. Writes `bytes` whole (stanzas made below), waiting for the network as
  // long as it takes; an error of kind closed when the link is gone.
  std::expected<void, os::Error> Write(std::string_view bytes);

  // A message stanza of a fresh id. A text too long for MaxMessageBytes is cut to fit; a
  // stanza that cannot fit (an absurd address) is an error of kind failure. Any thread.
  static std::expected<std::string, os::Error> Message(const std::string& to,
                                                       const std::string& type,
                                                       const std::string& text);

  // The answer to a ping the receiving thread handed over (Stanza::ping). Any thread.
  static std::string PingAnswer(const std::string& to, const std::string& id);

  // Any thread. A new round trip, for the writer to send and the asker to await.
  std::shared_ptr<RoundTrip> AskRoundTrip();

  // Any thread. When bytes last arrived from the server; now while some wait unread (the
  // receiving thread is busy, the server is not).
  std::chrono::steady_clock::time_point LastHeard() const;

  // The address the server bound this session to (user@domain/resource); any thread.
  const std::string& BoundAddress() const;

  // The writing thread. Ends the stream: the stream error the server's input called for, if
  // any, and a TLS close-notify when TLS runs, as far as the network takes them within a
  // moment; then closes. A receive blocked meanwhile fails.
  void Close();

  // Any thread. Closes at once, sending nothing more: a blocked receive or write fails.
  void Abort();

 private:
  struct state;
  explicit Client(std::unique_ptr<state> s);
  std::expected<Stanza, os::Error> receiveNext(const std::function<void()>& beforeWait);
  void takeRoundTripAnswer(const Element& iq);
  std::unique_ptr<state> state_;
};

}  // namespace xmpp
