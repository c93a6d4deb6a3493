#pragma once
// A small blocking XMPP client (RFC 6120, RFC 6121): open, receive, send, close.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "os/error.h"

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
};

class Client {
 public:
  // Connects, negotiates TLS, authenticates, binds and sends the initial presence.
  static std::expected<std::unique_ptr<Client>, os::Error> Open(const Options& options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One thread at a time. Blocks until a complete stanza has arrived; answers XMPP pings
  // itself, waiting while it writes the answer. An error of kind closed is final: every
  // later call returns it at once. An unknown element is an error of kind failure
  // ("unexpected XMPP message NS <NAME/>"), for three at once at most and then one a second;
  // the others are skipped.
  std::expected<Stanza, os::Error> Receive();

  // Any thread, while another receives. Sends one message stanza in one write, after what
  // Reply held, waiting for the network as long as it takes. A text too long for
  // MaxMessageBytes is cut to fit; a stanza that cannot fit (an absurd address) is not sent:
  // an error of kind failure.
  std::expected<void, os::Error> Send(const std::string& to, const std::string& type,
                                      const std::string& text);

  // The receiving thread only. Like Send, but the stanza is held: it leaves before that
  // thread next reads from the network, in one write with whatever else was held, as far as
  // the network takes it at once; the rest waits for room while receiving goes on, or leaves
  // with the next Send or Flush of any thread. Never waits for the network.
  std::expected<void, os::Error> Reply(const std::string& to, const std::string& type,
                                       const std::string& text);

  // Any thread. True while held stanzas wait because the network did not take them at once.
  bool Backlogged() const;

  // Any thread, while another receives. Asks the server for a round trip, an XEP-0199 ping
  // to the domain, and waits up to `timeout` for the answer, which the receiving thread
  // takes (a result, or an error from a server without pings): since the stream is ordered,
  // it proves the server read everything sent before. The ping leaves as far as the network
  // takes it at once, so the time limit holds even on a full link. Fails with kind failure
  // ("xmpp: the server did not answer a ping in N s") or, when the link is gone, kind closed.
  std::expected<void, os::Error> RoundTrip(std::chrono::milliseconds timeout);

  // Any thread. When bytes last arrived from the server; now while some wait unread (the
  // receiving thread is busy, the server is not).
  std::chrono::steady_clock::time_point LastHeard() const;

  // The address the server bound this session to (user@domain/resource); any thread.
  const std::string& BoundAddress() const;

  // Any thread. Sends what Reply held, waiting for the network as long as it takes.
  std::expected<void, os::Error> Flush();

  // The receiving thread only. Sends what Reply held as far as the network takes it at once;
  // false when some is left waiting for room (Backlogged).
  std::expected<bool, os::Error> FlushNow();

  // Any thread. Sends a TLS close-notify when TLS runs, then closes; a blocked receive fails.
  void Close();

 private:
  struct state;
  explicit Client(std::unique_ptr<state> s);
  std::expected<Stanza, os::Error> receiveNext();
  void takeRoundTripAnswer(const Element& iq);
  std::unique_ptr<state> state_;
};

}  // namespace xmpp
