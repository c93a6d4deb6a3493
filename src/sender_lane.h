#pragma once
// The sender's own lane: what must leave soon besides the answer queue. The reader's answers
// made at once and its answers to the server's pings, and the link watch's round trips, come
// this way; the sender writes the lane first at each wake-up, ahead of the answer queue. The
// reader fills it as it reads and wakes the sender once before it waits for the network, so a
// burst of commands costs one wake-up and one write, not one of each per command.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "command_msg.h"

class senderLane {
 public:
  // The sender is woken through `answers`, the queue it waits on.
  explicit senderLane(answerQueue& answers) : answers_(answers) {}

  // Any thread. Adds `item`: the sender hears of it at the next wake(), or at once when the
  // lane holds a record's worth. Blocks while the lane is full (a server that sends faster
  // than it reads), as the reader blocks on a full request queue; a round trip never does.
  void put(outgoing item);

  // Any thread. Wakes the sender for what the lane holds.
  void wake() { answers_.nudge(); }

  // Any thread. Whether the lane holds more than the sender writes at once: the sender is not
  // keeping up, and the reader leaves its commands to the workers.
  bool busy() const;

  // Any thread. Has the sender close the link after what the lane holds now; returns once it
  // did, or false when `bound` passed first (a sender stuck on a network that takes nothing).
  bool closeLink(std::chrono::milliseconds bound);

  struct taken {
    std::vector<outgoing> items;  // oldest first
    bool close = false;           // the link is to be closed after them
  };

  // The sender task: everything the lane holds.
  taken take();

  // The sender task: the link was closed.
  void closed();

  // Bytes an item stands for in the lane's bounds.
  static std::size_t weight(const outgoing& item);

  static constexpr std::size_t wakeBytes = 16 * 1024;  // a TLS record's worth
  static constexpr std::size_t busyBytes = 64 * 1024;
  static constexpr std::size_t fullBytes = 1024 * 1024;

 private:
  answerQueue& answers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<outgoing> items_;
  std::size_t bytes_ = 0;
  bool closeAsked_ = false;
  bool closed_ = false;
};
