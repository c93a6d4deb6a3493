#pragma once
// The only queue between tasks: fixed capacity, put blocks while full, take blocks while empty.
// It knows nothing of who puts or takes.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace os {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Any thread. Blocks while the queue holds `capacity` items.
  void put(T item) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [this] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    lock.unlock();
    notEmpty_.notify_one();
  }

  // Any thread. As put when there is room now; false, with `item` untouched, when it is full.
  bool tryPut(T& item) {
    std::unique_lock lock(mutex_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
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

  // Any thread. Appends to `into` every item the queue holds at this moment, in order, and
  // none put after: a batch is at most `capacity` items, however fast producers refill it.
  void takeAll(std::vector<T>& into) {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return;
    into.insert(into.end(), std::make_move_iterator(items_.begin()),
                std::make_move_iterator(items_.end()));
    items_.clear();
    lock.unlock();
    notFull_.notify_all();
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
  bool nudged_ = false;
};

}  // namespace os
