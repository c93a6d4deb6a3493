#pragma once
// A chat link for tests of what waits on round trips: its round trips are real ones whose
// answers the test gives, and when the server was last heard from is the test's to say.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "chat_talk.h"
#include "xmpp/round_trip.h"

class roundTripTalk final : public chatTalk {
 public:
  std::expected<chatStanza, os::Error> receive(const std::function<void()>&) override {
    return std::unexpected(os::Error("EOF", os::Error::Kind::stopped));
  }
  void write(std::span<const outgoing>) override {}
  void close() override {}
  void abort() override {}
  std::string self() const override { return "tally@x"; }
  std::shared_ptr<xmpp::RoundTrip> askRoundTrip() override {
    return xmpp::RoundTrip::Ask(trips, "trip" + std::to_string(++asked), "<ping/>");
  }
  std::chrono::steady_clock::time_point lastHeard() const override {
    return heardNow ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  }

  // The answer to round trip number `n` (1, 2, ...) came.
  void answer(int n) { trips->Answered("trip" + std::to_string(n)); }

  std::shared_ptr<xmpp::RoundTrips> trips = std::make_shared<xmpp::RoundTrips>();
  std::atomic<int> asked{0};
  std::atomic<bool> heardNow{false};  // bytes keep arriving (or wait unread)
};
