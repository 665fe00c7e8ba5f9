// The fan-out workers of relayed custom events (RelayFanout.hpp).
#include "RelayFanout.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>

namespace halvern::relay::server::detail {

RelayFanout::RelayFanout(transport::NetManager& manager, logging::Logger logger, int workers)
    : manager_(manager), logger_(std::move(logger)) {
  for (int i = 0; i < std::max(1, workers); ++i) workers_.push_back(std::make_unique<Worker>());
}

RelayFanout::~RelayFanout() { Stop(); }

void RelayFanout::Start() {
  if (running_.exchange(true)) return;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    workers_[i]->thread = std::thread([this, i] { Run(i); });
    pthread_setname_np(workers_[i]->thread.native_handle(), "relay-fanout");
  }
}

void RelayFanout::Stop() {
  if (!running_.exchange(false)) return;
  for (auto& w : workers_) {
    { std::lock_guard lock(w->mutex); }
    w->wake.notify_one();
    w->thread.join();
  }
  for (auto& w : workers_) {
    for (Event* e : w->queue) {
      for (auto& list : e->receivers) list.clear();
      if (e->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) Release(e);
    }
    w->queue.clear();
  }
}

namespace {
// An event's buffer larger than this is given back with the event, so the
// recycled events do not keep the largest sizes ever relayed.
constexpr std::size_t kKeptCapacity = 4096;
}  // namespace

RelayFanout::Event* RelayFanout::Acquire(std::span<const std::uint8_t> bytes,
                                         transport::DeliveryMethod method) {
  Event* e = nullptr;
  {
    std::lock_guard lock(free_mutex_);
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (waiting_bytes_ + size > kMaxBytes ||
        (free_.empty() && events_.size() >= static_cast<std::size_t>(kMaxEvents))) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    waiting_bytes_ += size;
    if (free_.empty()) {
      events_.push_back(std::make_unique<Event>());
      events_.back()->receivers.resize(workers_.size());
      e = events_.back().get();
    } else {
      e = free_.back();
      free_.pop_back();
    }
  }
  e->bytes.assign(bytes.begin(), bytes.end());
  e->method = method;
  return e;
}

void RelayFanout::Release(Event* event) {
  for (auto& list : event->receivers) list.clear();
  const auto size = static_cast<std::int64_t>(event->bytes.size());
  if (event->bytes.capacity() > kKeptCapacity) {
    std::vector<std::uint8_t>().swap(event->bytes);
  } else {
    event->bytes.clear();
  }
  std::lock_guard lock(free_mutex_);
  waiting_bytes_ -= size;
  free_.push_back(event);
}

void RelayFanout::Post(Event* event) {
  int targets = 0;
  for (auto& list : event->receivers) targets += list.empty() ? 0 : 1;
  if (targets == 0 || !running_.load(std::memory_order_acquire)) {
    Release(event);
    return;
  }
  event->pending.store(targets, std::memory_order_relaxed);
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (event->receivers[i].empty()) continue;
    Worker& w = *workers_[i];
    bool was_empty;
    {
      std::lock_guard lock(w.mutex);
      was_empty = w.queue.empty();
      w.queue.push_back(event);
    }
    if (was_empty) w.wake.notify_one();
  }
}

void RelayFanout::Run(std::size_t index) {
  Worker& w = *workers_[index];
  std::vector<Event*> batch;
  batch.reserve(1024);
  for (;;) {
    {
      std::unique_lock lock(w.mutex);
      w.wake.wait(lock, [&] { return !w.queue.empty() || !running_.load(std::memory_order_acquire); });
      if (!running_.load(std::memory_order_acquire)) return;
      batch.swap(w.queue);
    }
    for (Event* e : batch) {
      auto& receivers = e->receivers[index];
      try {
        manager_.SendToPeers(receivers, e->bytes, e->method);
      } catch (const std::exception& ex) {
        logger_.Warning("Could not send {Length} bytes to {Count} peers: {Error}", e->bytes.size(),
                        receivers.size(), ex.what());
      }
      receivers.clear();
      if (e->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) Release(e);
    }
    batch.clear();
  }
}

}  // namespace halvern::relay::server::detail
