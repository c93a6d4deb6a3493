#pragma once
// A byte stream under the XML stream: TCP, or TLS over another transport. The stream never
// asks which one it has.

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

  // Reader thread only. Blocks, holding no lock, until at least one byte has arrived; returns
  // the number read, 0 at the end of the stream. What is held goes out before it reads from
  // the network.
  virtual std::expected<std::size_t, os::Error> read(char* buf, std::size_t size) = 0;

  // Any thread. Writes all of `bytes`, after anything held; concurrent writes never interleave.
  virtual std::expected<void, os::Error> write(std::string_view bytes) = 0;

  // Any thread. Like write, but the bytes may wait for the next write, flush or read, so that
  // short writes in a row leave together. A failure may show only at that later call.
  virtual std::expected<void, os::Error> hold(std::string_view bytes) = 0;

  // Any thread. Sends what hold left waiting.
  virtual std::expected<void, os::Error> flush() = 0;

  // Any thread. Ends the link (a TLS close-notify first); a read blocked meanwhile fails.
  virtual void close() = 0;

  // True when the bytes are encrypted on the wire.
  virtual bool encrypted() const = 0;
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
