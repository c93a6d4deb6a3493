#pragma once
// A byte stream under the XML stream: TCP, or TLS over another transport. The stream never
// asks which one it has.

#include <chrono>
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
  // the number read, 0 at the end of the stream. Before it waits, what is held goes out as
  // far as the network takes it at once; what it does not take waits for room alongside the
  // wait for bytes, unless another thread is writing it, so the reader never waits to write.
  virtual std::expected<std::size_t, os::Error> read(char* buf, std::size_t size) = 0;

  // Any thread. Writes what is held, then all of `bytes`, waiting for the peer as long as it
  // takes; concurrent writes never interleave.
  virtual std::expected<void, os::Error> write(std::string_view bytes) = 0;

  // Any thread. Adds `bytes` to what is held, without waiting for anything: they leave with
  // the next write or flush of any thread, or as the reader next waits.
  virtual void hold(std::string_view bytes) = 0;

  // Any thread. Writes what is held, waiting for the peer as long as it takes.
  virtual std::expected<void, os::Error> flush() = 0;

  // Reader thread only. Writes what is held as far as the network takes it at once; false
  // when some is left (or another thread is writing it).
  virtual std::expected<bool, os::Error> flushNow() = 0;

  // Any thread. Writes what is held, waiting for the peer until `deadline` at most; false
  // when the time ran out with bytes left (they stay held). Bytes that another thread is
  // writing count as written: that writer sends everything held before it lets go.
  virtual std::expected<bool, os::Error> flushBy(std::chrono::steady_clock::time_point deadline) = 0;

  // Any thread. True while held bytes wait because the network did not take them at once.
  virtual bool backlogged() const = 0;

  // Any thread. Bytes that have arrived and wait to be read.
  virtual std::size_t unreadInput() const = 0;

  // Any thread, once. Ends the link: what is held (a TLS close-notify last) goes as far as
  // the network takes it at once; a read or a write blocked meanwhile fails.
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
