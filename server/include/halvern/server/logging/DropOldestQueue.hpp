#pragma once
// A bounded queue for live feeds: the producer never waits, a full queue
// drops its oldest item. A reader either blocks in Read or is told by the
// readiness callback (run on the writer's thread, outside the queue's lock)
// that items or the completion are there to take with TryRead.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace halvern::relay::server {

// Single reader, any number of writers. A full queue drops its oldest item;
// after Complete() writes are refused and the reader ends once drained.
template <class T>
class DropOldestQueue {
 public:
  explicit DropOldestQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  bool TryWrite(T item) {
    std::shared_ptr<const std::function<void()>> on_ready;
    {
      std::lock_guard lock(mutex_);
      if (completed_) return false;
      if (items_.size() >= capacity_) items_.pop_front();
      items_.push_back(std::move(item));
      on_ready = on_ready_;
    }
    ready_.notify_one();
    if (on_ready) (*on_ready)();
    return true;
  }
  void Complete() {
    std::shared_ptr<const std::function<void()>> on_ready;
    {
      std::lock_guard lock(mutex_);
      completed_ = true;
      on_ready = on_ready_;
    }
    ready_.notify_all();
    if (on_ready) (*on_ready)();
  }
  // Runs after every accepted write and after Complete, on that caller's
  // thread; it may be re-entered and run on several threads at once. An empty
  // function removes it. It is not run for what is queued already.
  void SetReadyCallback(std::function<void()> on_ready) {
    std::lock_guard lock(mutex_);
    on_ready_ = on_ready ? std::make_shared<const std::function<void()>>(std::move(on_ready)) : nullptr;
  }
  std::optional<T> TryRead() {
    std::lock_guard lock(mutex_);
    return PopLocked();
  }
  // Waits for the next item. None once completed and drained, when stop is
  // requested, or when the time-out passes first.
  std::optional<T> Read(std::stop_token stop, std::chrono::milliseconds timeout = std::chrono::hours(24)) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, stop, timeout, [&] { return !items_.empty() || completed_; });
    return PopLocked();
  }
  // True once completed and every item has been read.
  bool IsFinished() const {
    std::lock_guard lock(mutex_);
    return completed_ && items_.empty();
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool completed_ = false;
  std::shared_ptr<const std::function<void()>> on_ready_;
};

}  // namespace halvern::relay::server
