/*
 * Matches answers from the server to the callers waiting for them, through a map of ids guarded by
 * one mutex. Ask enters an id as unanswered, Answered marks it and wakes the waiters, and the
 * destructor removes it. Gone records a lasting failure that ends the waits still unanswered.
 */
#include "xmpp/round_trip.h"

namespace xmpp {

void RoundTrips::Answered(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto waiting = answered_.find(id);
  if (waiting == answered_.end()) return;  // late, or never ours
  waiting->second = true;
  changed_.notify_all();
}

void RoundTrips::Gone(const os::Error& why) {
  std::lock_guard lock(mutex_);
  gone_ = why;
  changed_.notify_all();
}

RoundTrip::RoundTrip(std::shared_ptr<RoundTrips> trips, std::string id, std::string request)
    : trips_(std::move(trips)), id_(std::move(id)), request_(std::move(request)) {}

std::shared_ptr<RoundTrip> RoundTrip::Ask(std::shared_ptr<RoundTrips> trips, std::string id,
                                          std::string request) {
  {
    std::lock_guard lock(trips->mutex_);
    // The id is entered before the caller can get at the request to send it, so even an immediate
    // answer finds its entry.
    trips->answered_[id] = false;
  }
  return std::shared_ptr<RoundTrip>(new RoundTrip(std::move(trips), std::move(id), std::move(request)));
}

std::shared_ptr<RoundTrip> RoundTrip::Answered() {
  return std::shared_ptr<RoundTrip>(new RoundTrip(nullptr, {}, {}));
}

RoundTrip::~RoundTrip() {
  if (!trips_) return;
  std::lock_guard lock(trips_->mutex_);
  trips_->answered_.erase(id_);  // an answer that comes later is dropped
}

std::expected<bool, os::Error> RoundTrip::Await(std::chrono::steady_clock::time_point deadline) {
  if (!trips_) return true;
  RoundTrips& trips = *trips_;
  std::unique_lock lock(trips.mutex_);
  auto answered = [&] { return trips.answered_.at(id_); };
  trips.changed_.wait_until(lock, deadline, [&] { return answered() || trips.gone_.has_value(); });
  // The answer is tested before the failure, so one that arrived before the link broke still
  // counts as success.
  if (answered()) return true;
  if (trips.gone_) return std::unexpected(*trips.gone_);
  return false;
}

}  // namespace xmpp
