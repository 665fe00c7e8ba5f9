#pragma once
// A multicast event. Handlers are added and removed by token; raising takes a
// snapshot of the handler list, so handlers may add or remove handlers (even
// themselves) while the event is being raised, from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace halvern {

class EventToken {
 public:
  EventToken() = default;
  explicit EventToken(std::uint64_t id) : id_(id) {}
  std::uint64_t Id() const noexcept { return id_; }
  explicit operator bool() const noexcept { return id_ != 0; }
  friend bool operator==(EventToken, EventToken) = default;

 private:
  std::uint64_t id_ = 0;
};

template <class... Args>
class Event {
 public:
  using Handler = std::function<void(Args...)>;

  EventToken Add(Handler handler) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(handlers_ ? *handlers_ : List{});
    EventToken token(++last_id_);
    next->emplace_back(token, std::make_shared<Handler>(std::move(handler)));
    handlers_ = std::move(next);
    return token;
  }

  // Returns false when the token was not (or no longer) attached.
  bool Remove(EventToken token) {
    std::lock_guard lock(mutex_);
    if (!handlers_) return false;
    auto next = std::make_shared<List>();
    next->reserve(handlers_->size());
    bool found = false;
    for (auto& entry : *handlers_) {
      if (entry.first == token) {
        found = true;
      } else {
        next->push_back(entry);
      }
    }
    if (found) handlers_ = std::move(next);
    return found;
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    handlers_.reset();
  }

  bool Empty() const {
    std::lock_guard lock(mutex_);
    return !handlers_ || handlers_->empty();
  }

  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return handlers_ ? handlers_->size() : 0;
  }

  // Handlers run in the order they were added. An exception from a handler
  // propagates to the caller and stops the remaining handlers.
  template <class... CallArgs>
  void Raise(CallArgs&&... args) const {
    std::shared_ptr<const List> snapshot;
    {
      std::lock_guard lock(mutex_);
      snapshot = handlers_;
    }
    if (!snapshot) return;
    for (const auto& entry : *snapshot) (*entry.second)(args...);
  }

  template <class... CallArgs>
  void operator()(CallArgs&&... args) const {
    Raise(std::forward<CallArgs>(args)...);
  }

 private:
  using List = std::vector<std::pair<EventToken, std::shared_ptr<Handler>>>;
  mutable std::mutex mutex_;
  std::shared_ptr<const List> handlers_;
  std::uint64_t last_id_ = 0;
};

// Detaches a handler when it goes out of scope.
template <class... Args>
class ScopedSubscription {
 public:
  ScopedSubscription() = default;
  ScopedSubscription(Event<Args...>& event, typename Event<Args...>::Handler handler)
      : event_(&event), token_(event.Add(std::move(handler))) {}
  ScopedSubscription(ScopedSubscription&& other) noexcept
      : event_(std::exchange(other.event_, nullptr)), token_(other.token_) {}
  ScopedSubscription& operator=(ScopedSubscription&& other) noexcept {
    if (this != &other) {
      Reset();
      event_ = std::exchange(other.event_, nullptr);
      token_ = other.token_;
    }
    return *this;
  }
  ~ScopedSubscription() { Reset(); }
  void Reset() {
    if (event_) event_->Remove(token_);
    event_ = nullptr;
  }

 private:
  Event<Args...>* event_ = nullptr;
  EventToken token_;
};

}  // namespace halvern
