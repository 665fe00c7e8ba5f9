#pragma once
// (private) One event stream's feed: the subscriber's drop-oldest queue
// signals readiness on the producer's thread, and whichever thread finds the
// feed idle drains the queue into the request's stream writer in order
// (a signal that arrives meanwhile, also a re-entrant one from a log line the
// write causes, only makes the draining thread look again). Nothing waits.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "halvern/server/logging/DropOldestQueue.hpp"
#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web::admin {

template <class T>
class EventFeed : public std::enable_shared_from_this<EventFeed<T>> {
 public:
  using Queue = server::DropOldestQueue<T>;
  EventFeed(std::shared_ptr<IStreamWriter> writer, std::shared_ptr<Queue> queue,
            std::function<std::string(const T&)> format, std::function<void()> on_completed)
      : writer_(std::move(writer)),
        queue_(std::move(queue)),
        format_(std::move(format)),
        on_completed_(std::move(on_completed)) {}

  // Hooks the queue's readiness and takes what is queued already.
  void Start() {
    std::weak_ptr<EventFeed> weak = this->shared_from_this();
    queue_->SetReadyCallback([weak] {
      if (auto self = weak.lock()) self->Signal();
    });
    Signal();
  }
  // The stream is over for this side (client gone): stop being signalled.
  void Detach() {
    ended_.store(true, std::memory_order_release);
    queue_->SetReadyCallback({});
  }

  void Signal() {
    if (pending_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    int seen = 1;
    for (;;) {
      Drain();
      const int left = pending_.fetch_sub(seen, std::memory_order_acq_rel) - seen;
      if (left == 0) return;
      seen = left;
    }
  }

 private:
  void Drain() {
    while (auto item = queue_->TryRead()) {
      if (ended_.load(std::memory_order_acquire)) continue;
      if (!writer_->Write(format_(*item))) ended_.store(true, std::memory_order_release);
    }
    if (queue_->IsFinished() && !ended_.exchange(true, std::memory_order_acq_rel)) {
      if (on_completed_) on_completed_();
      writer_->Complete();
    }
  }

  std::shared_ptr<IStreamWriter> writer_;
  std::shared_ptr<Queue> queue_;
  std::function<std::string(const T&)> format_;
  std::function<void()> on_completed_;
  std::atomic<int> pending_{0};
  std::atomic<bool> ended_{false};
};

}  // namespace halvern::relay::web::admin
