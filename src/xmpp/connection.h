#pragma once
// The state of one client connection, shared by the login steps and the client's operations.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "xmpp/client.h"
#include "xmpp/stream.h"
#include "xmpp/transport.h"

namespace xmpp {

struct connection {
  std::unique_ptr<Transport> transport;
  std::unique_ptr<StreamParser> parser = std::make_unique<StreamParser>();
  bool debug = false;
  std::optional<os::Error> failure;   // once set, the connection is gone for good
  std::string boundAddress;  // the full address resource binding gave us
  // The stream error the server's input called for, for whoever closes the stream to send.
  std::mutex farewellMutex;
  std::string farewell;
  // When bytes last arrived (steady clock ticks); any thread reads it.
  std::atomic<std::chrono::steady_clock::rep> lastHeard{
      std::chrono::steady_clock::now().time_since_epoch().count()};

  // The next event of the stream, reading from the transport as needed; `beforeWait`, when
  // given, runs before a read that would wait. Reader only.
  std::expected<StreamEvent, os::Error> nextEvent(const std::function<void()>& beforeWait = {});

  std::expected<void, os::Error> send(std::string_view bytes) { return transport->write(bytes); }
};

// The whole negotiation of RFC 6120 on a connection with no transport yet.
std::expected<void, os::Error> logIn(connection& c, const Options& options);

}  // namespace xmpp
