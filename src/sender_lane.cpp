/*
 * Producers append items under one mutex while a byte total tracks their weight; take() swaps the
 * whole vector out, zeroes the total and frees producers waiting for room. One condition variable
 * carries both waits, for room in put() and for the close in closeLink(), so both notifiers wake
 * all waiters. A close request is a flag that take() hands over once, and closed() answers it.
 */
#include "sender_lane.h"

#include <utility>

#include "xmpp/round_trip.h"

std::size_t senderLane::weight(const outgoing& item) {
  // A stanza's markup besides the texts.
  constexpr std::size_t markup = 100;
  if (const auto* msg = std::get_if<commandMsg>(&item)) {
    return markup + msg->remote.size() + msg->message.size();
  }
  if (const auto* ping = std::get_if<pingAnswer>(&item)) return markup + ping->to.size() + ping->id.size();
  return markup;
}

void senderLane::put(outgoing item) {
  std::size_t size = weight(item);
  bool full;
  {
    std::unique_lock lock(mutex_);
    // A round trip never waits: the link watch must find a link that takes nothing dead.
    bool waits = !std::holds_alternative<std::shared_ptr<xmpp::RoundTrip>>(item);
    // The total is tested before the item is added, so one put may pass the bound: at 1,048,575
    // bytes a 300-byte item still enters.
    changed_.wait(lock, [this, waits] { return !waits || bytes_ < fullBytes; });
    bytes_ += size;
    items_.push_back(std::move(item));
    full = bytes_ >= wakeBytes;
  }
  if (full) wake();
}

bool senderLane::busy() const {
  std::lock_guard lock(mutex_);
  return bytes_ >= busyBytes;
}

bool senderLane::closeLink(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  closeAsked_ = true;
  lock.unlock();
  wake();
  lock.lock();
  return changed_.wait_for(lock, bound, [this] { return closed_; });
}

senderLane::taken senderLane::take() {
  taken out;
  {
    std::lock_guard lock(mutex_);
    out.items.swap(items_);
    out.close = std::exchange(closeAsked_, false);
    bytes_ = 0;
  }
  changed_.notify_all();
  return out;
}

void senderLane::closed() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}
