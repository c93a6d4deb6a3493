#pragma once
// The server's side of a MySQL connection as bytes: framed into packets and read for what the
// client library does not tell (the methods a login is offered, a second switch, empty
// packets). Pure: bytes in, events out; nothing here knows the library or a socket.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace events_alerter {

// What a server's greeting offers the login, read where Connector/C reads it.
struct greetingOffer {
  // As Connector/C takes it: mysql_native_password for a greeting that names none,
  // mysql_old_password for a pre-4.1 one; empty only when the greeting names "".
  std::string method;
  std::string data;  // what the method is given: the nonce, with a NUL for the 4.1 methods
  bool tls = false;  // the server takes a TLS request (CLIENT_SSL)

  bool operator==(const greetingOffer&) const = default;
};

// The offer of a protocol-10 greeting's payload; std::nullopt for anything else or a payload
// cut short. Pure.
std::optional<greetingOffer> parseGreeting(std::string_view payload);

struct wireEvent {
  enum class Kind {
    greeting,      // the first packet, when it has a payload
    authSwitch,    // the login's first switch request (0xfe)
    secondSwitch,  // a switch request after the first, which the protocol does not allow
    serverKey,     // the server's RSA key (0x01 and its PEM), asked for or not
    emptyPacket,   // a packet of no payload that does not end a 16 MiB one
  };
  Kind kind;
  // greeting: its offer when the greeting arrived whole and reads as one (an ERR in its
  // place, or a greeting of more than 256 bytes, has none).
  std::optional<greetingOffer> offer = std::nullopt;
  // authSwitch, secondSwitch: the method asked for; a lone 0xfe asks for mysql_old_password.
  std::string method = {};

  bool operator==(const wireEvent&) const = default;
};

// One connection's server bytes, from the greeting on. The login lasts until loginOver(),
// whatever its packets are: Connector/C reads a packet led by 0x00 or 0xff as a method's data
// inside caching_sha2_password's dialogue and goes on, so neither ends it. After that only
// empty packets are told. One thread at a time.
class wireWatcher {
 public:
  // The events that `bytes`, the next bytes from the server, complete, in order; a packet may
  // be split across calls anywhere.
  std::vector<wireEvent> take(std::string_view bytes);

  // The connect call has returned, whether the login succeeded or not.
  void loginOver();

 private:
  void packetDone(std::vector<wireEvent>& events);

  unsigned char header_[4] = {};
  unsigned headerFill_ = 0;
  std::size_t packetSize_ = 0;
  std::size_t remaining_ = 0;  // payload bytes still to come of the current packet
  bool afterMax_ = false;      // an empty packet after a full one only ends it
  std::string payload_;        // the start of the current packet, during the login
  bool loggingIn_ = true;
  unsigned loginPackets_ = 0;
  unsigned switches_ = 0;
};

}  // namespace events_alerter
