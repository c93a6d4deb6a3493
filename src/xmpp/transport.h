#pragma once
// A byte stream under the XML stream: TCP, or TLS over another transport. The stream never
// asks which one it has. One thread reads and one thread writes, each at a time: during the
// login both are the login's; afterwards the receiving thread and the writing thread.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "os/error.h"

namespace xmpp {

class Transport {
 public:
  virtual ~Transport() = default;

  // The reading thread. Blocks, holding no lock, until at least one byte has arrived; returns
  // the number read, 0 at the end of the stream. Writes nothing, ever.
  virtual std::expected<std::size_t, os::Error> read(char* buf, std::size_t size) = 0;

  // The writing thread. Writes all of `bytes` (under TLS, sealed in as few records as their
  // size allows), waiting for the peer as long as it takes.
  virtual std::expected<void, os::Error> write(std::string_view bytes) = 0;

  // Any thread. Bytes that have arrived and wait to be read: a read now would not block.
  virtual std::size_t pending() const = 0;

  // The writing thread, once: `last` (what ends the stream above: a stream error) and what
  // ends it on this layer (a TLS close-notify), as far as the network takes them within a
  // moment; then the connection closed, and a read blocked meanwhile fails.
  virtual void close(std::string_view last) = 0;

  // Any thread: the connection closed at once, sending nothing more; a read or a write blocked
  // meanwhile fails. For a writer stuck on a peer that reads nothing.
  virtual void abort() = 0;

  // True when the bytes are encrypted on the wire.
  virtual bool encrypted() const = 0;

  // The login's thread. The tls-exporter channel binding of this layer (RFC 9266): 32 bytes
  // on TLS 1.3; empty on TCP and on TLS 1.2, where it is safe only with the extended master
  // secret (RFC 7627). A stack of layers answers for its top, the TLS layer started last.
  virtual std::string channelBinding() const { return {}; }
};

// TCP to `address` (host:port), or through the HTTP proxy named by HTTP_PROXY / http_proxy
// unless NO_PROXY / no_proxy names the address. TCP keep-alive finds a link that died silently.
std::expected<std::unique_ptr<Transport>, os::Error> dialTcp(const std::string& address);

// A TLS client over `inner`, handshake done: the certificate verified against the default
// trust store for `serverName` (a host name checked against the DNS entries, whole-label
// wildcards only; or an IP address checked against the IP entries). An empty name fails
// before anything is sent.
std::expected<std::unique_ptr<Transport>, os::Error> startTls(std::unique_ptr<Transport> inner,
                                                              const std::string& serverName);

}  // namespace xmpp
