#pragma once
// The only queue between tasks: fixed capacity, put blocks while full, take blocks while empty.
// It knows nothing of who puts or takes.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace os {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Any thread. Blocks while the queue holds `capacity` items. Returns the item's place in
  // the order of every item ever put (1, 2, ...): with one consumer, the count of items it
  // has taken tells whether this one is among them.
  std::uint64_t put(T item) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [this] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    std::uint64_t place = ++puts_;
    lock.unlock();
    notEmpty_.notify_one();
    return place;
  }

  // Any thread. As put when there is room now; false, with `item` untouched, when it is full.
  bool tryPut(T& item) {
    std::unique_lock lock(mutex_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    ++puts_;
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Any thread. Blocks while the queue is empty.
  T take() {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [this] { return !items_.empty(); });
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  // Any thread. As take when an item is there now; nullopt when the queue is empty.
  std::optional<T> tryTake() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  // For the one consumer of a queue that must get ready before it takes: blocks until the
  // queue holds an item, which it leaves there, or until nudge() was called since it last
  // returned.
  void awaitItem() {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [this] { return !items_.empty() || nudged_; });
    nudged_ = false;
  }

  // Any thread. Makes the consumer's awaitItem return, now or at its next call, item or not.
  void nudge() {
    {
      std::lock_guard lock(mutex_);
      nudged_ = true;
    }
    notEmpty_.notify_all();
  }

  // Any thread. Whether the queue holds nothing at this moment.
  bool empty() {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
  std::uint64_t puts_ = 0;
  bool nudged_ = false;
};

}  // namespace os
