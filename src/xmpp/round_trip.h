#pragma once
// Round trips to the server, XEP-0199 pings to its domain: the request for the writing thread
// to send, and the wait for the receiving thread to take the answer (a result, or an error
// from a server without pings). The stream is ordered, so the answer proves the server read
// all that was written before the request. Any thread.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "os/error.h"

namespace xmpp {

// The round trips of one link: the ids awaited, and whether the link is gone.
class RoundTrips {
 public:
  // The receiving thread: the answer with `id` came (one for no round trip is dropped).
  void Answered(const std::string& id);
  // The receiving thread: the link failed for good; every wait ends with `why`.
  void Gone(const os::Error& why);

 private:
  friend class RoundTrip;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, bool> answered_;  // by id, while its round trip lives
  std::optional<os::Error> gone_;
};

class RoundTrip {
 public:
  // A round trip of `trips` whose request, with `id`, is `request`.
  static std::shared_ptr<RoundTrip> Ask(std::shared_ptr<RoundTrips> trips, std::string id,
                                        std::string request);
  // For a link without a server to ask: answered from the start, with nothing to send.
  static std::shared_ptr<RoundTrip> Answered();

  ~RoundTrip();
  RoundTrip(const RoundTrip&) = delete;
  RoundTrip& operator=(const RoundTrip&) = delete;

  // The bytes to write; empty for one answered from the start.
  const std::string& Request() const { return request_; }

  // True once the answer came, false when `deadline` passed first; an error of kind closed
  // once the link is gone.
  std::expected<bool, os::Error> Await(std::chrono::steady_clock::time_point deadline);

 private:
  RoundTrip(std::shared_ptr<RoundTrips> trips, std::string id, std::string request);

  std::shared_ptr<RoundTrips> trips_;  // null: answered from the start
  std::string id_;
  std::string request_;
};

}  // namespace xmpp
