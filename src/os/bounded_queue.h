#pragma once
// The only queue between tasks: fixed capacity, put blocks while full, take blocks while empty.
//
// A consumer task may serve the queue with a handler instead of taking items. While it waits
// on an empty queue, a producer stands in for it: put() runs the handler on the producer's own
// thread, as that consumer, for an item the consumer calls quick. A request that answers at
// once then costs no thread switch at all, where handing it over would cost two. The consumer
// still sees its items one at a time, and on a queue with one consumer in put order.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace os {

template <class T>
class BoundedQueue {
 public:
  // Handles one item as consumer `id`.
  using Handler = std::function<void(int id, T item)>;
  // Whether an item may be handled on a producer's thread: it must never wait long.
  using Quick = std::function<bool(const T& item)>;

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Any thread. Blocks while the queue holds `capacity` items. May run a waiting consumer's
  // handler on this thread before it returns (see above).
  void put(T item) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [this] { return items_.size() < capacity_; });
    putLocked(std::move(item), lock);
  }

  // Any thread. As put when there is room now; false, with `item` untouched, when it is full.
  bool tryPut(T& item) {
    std::unique_lock lock(mutex_);
    if (items_.size() >= capacity_) return false;
    putLocked(std::move(item), lock);
    return true;
  }

  // Any thread. Blocks while the queue is empty.
  T take() {
    std::unique_lock lock(mutex_);
    Waiter self;
    return next(self, lock);
  }

  // Consumer task: handles every item as consumer `id`, forever.
  [[noreturn]] void serve(int id, Handler handle, Quick quick) {
    std::unique_lock lock(mutex_);
    Waiter self;
    self.id = id;
    self.handle = &handle;
    self.quick = &quick;
    for (;;) {
      T item = next(self, lock);
      handle(id, std::move(item));
      lock.lock();
    }
  }

  std::size_t capacity() const noexcept { return capacity_; }

 private:
  // A consumer blocked on an empty queue; lives on that consumer's stack.
  struct Waiter {
    int id = 0;
    const Handler* handle = nullptr;  // null for take(): never stood in for
    const Quick* quick = nullptr;
    bool woken = false;
    std::condition_variable wake;
  };

  // With room in the queue.
  void putLocked(T item, std::unique_lock<std::mutex>& lock) {
    if (items_.empty() && !idle_.empty()) {
      Waiter* standIn = idle_.back();
      if (standIn->handle && (*standIn->quick)(item)) {
        handleFor(*standIn, std::move(item), lock);
        return;
      }
    }
    items_.push_back(std::move(item));
    wakeOne();
  }

  // Waits for an item, takes it and unlocks.
  T next(Waiter& self, std::unique_lock<std::mutex>& lock) {
    while (items_.empty()) {
      self.woken = false;
      idle_.push_back(&self);
      self.wake.wait(lock, [&self] { return self.woken; });
    }
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  // Each wake-up goes to a different waiter, so every item queued has one coming for it.
  void wakeOne() {
    if (idle_.empty()) return;
    Waiter* waiter = idle_.back();
    idle_.pop_back();
    waiter->woken = true;
    waiter->wake.notify_one();
  }

  // Runs `consumer`'s handler here. The consumer is off the idle list meanwhile, so nothing
  // else is given to it; what is put in the meantime queues and is its first item after.
  void handleFor(Waiter& consumer, T item, std::unique_lock<std::mutex>& lock) {
    std::erase(idle_, &consumer);
    lock.unlock();
    struct Return {
      BoundedQueue& queue;
      Waiter& consumer;
      std::unique_lock<std::mutex>& lock;
      ~Return() {
        lock.lock();
        queue.idle_.push_back(&consumer);
        if (!queue.items_.empty()) queue.wakeOne();
      }
    } giveBack{*this, consumer, lock};
    (*consumer.handle)(consumer.id, std::move(item));
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  std::vector<Waiter*> idle_;  // most recently idle last
};

}  // namespace os
