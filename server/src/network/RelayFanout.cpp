// The ordered send path of the network server's messages (RelayFanout.hpp).
#include "RelayFanout.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace halvern::relay::server::detail {

RelayFanout::RelayFanout(transport::NetManager& manager, logging::Logger logger, int workers)
    : manager_(manager), logger_(std::move(logger)) {
  for (int i = 0; i < std::max(1, workers); ++i) workers_.push_back(std::make_unique<Worker>());
  // One large buffer made (and its pages touched) up front, so the first
  // large message does not pay for them on the thread that sends it.
  Message& first = *messages_.emplace_back(std::make_unique<Message>());
  first.receivers.resize(workers_.size());
  first.bytes.resize(kFirstLargeRoom);
  first.bytes.clear();
  large_kept_bytes_ = first.bytes.capacity();
  large_free_.push_back(&first);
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
    for (Message* m : w->queue) {
      if (m->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) Release(*m);
    }
    w->queue.clear();
  }
}

namespace {
// The fanout this thread defers its wake-ups for, and the workers it owes one.
struct Deferral {
  RelayFanout* fanout = nullptr;
  std::uint64_t pending = 0;
};
thread_local Deferral tls_deferral;
constexpr std::size_t kMaxDeferredWorkers = 64;  // bits of Deferral::pending
}  // namespace

RelayFanout::DeferredWakes::DeferredWakes(RelayFanout& fanout)
    : outer_(tls_deferral.fanout), outer_pending_(tls_deferral.pending) {
  if (outer_ == &fanout) return;  // nested: the outer one wakes
  tls_deferral = Deferral{&fanout, 0};
}

RelayFanout::DeferredWakes::~DeferredWakes() {
  if (outer_ == tls_deferral.fanout) return;
  RelayFanout* fanout = tls_deferral.fanout;
  const std::uint64_t pending = tls_deferral.pending;
  tls_deferral = Deferral{outer_, outer_pending_};
  if (pending != 0) fanout->WakeDeferred(pending);
}

void RelayFanout::WakeDeferred(std::uint64_t workers) {
  for (std::size_t i = 0; i < workers_.size() && i < kMaxDeferredWorkers; ++i) {
    if ((workers & (std::uint64_t{1} << i)) == 0) continue;
    Worker& w = *workers_[i];
    {
      std::lock_guard lock(w.mutex);
      w.trigger = true;
    }
    w.wake.notify_one();
  }
}

namespace {
// A message's buffer larger than this is given back with the message, so the
// recycled messages do not keep the largest sizes ever sent.
constexpr std::size_t kKeptCapacity = 4096;
}  // namespace

RelayFanout::Message& RelayFanout::Take(transport::DeliveryMethod method, bool relayed, std::size_t size) {
  // free_mutex_ is held by the caller.
  Message* m = nullptr;
  if (size > kKeptCapacity) {
    // The smallest kept buffer that fits, so a message of a few kilobytes
    // does not take the room a scope's snapshot needs.
    std::size_t best = large_free_.size();
    for (std::size_t i = 0; i < large_free_.size(); ++i) {
      const std::size_t capacity = large_free_[i]->bytes.capacity();
      if (capacity >= size && (best == large_free_.size() || capacity < large_free_[best]->bytes.capacity()))
        best = i;
    }
    if (best < large_free_.size()) {
      m = large_free_[best];
      large_free_[best] = large_free_.back();
      large_free_.pop_back();
      large_kept_bytes_ -= m->bytes.capacity();
    }
  }
  if (m != nullptr) {
  } else if (free_.empty()) {
    messages_.push_back(std::make_unique<Message>());
    m = messages_.back().get();
    m->slot = messages_.size() - 1;
    m->receivers.resize(workers_.size());
  } else {
    m = free_.back();
    free_.pop_back();
  }
  m->relayed = relayed;
  m->all_peers = false;
  m->trigger = false;
  m->method = method;
  return *m;
}

RelayFanout::Message& RelayFanout::Acquire(std::span<const std::uint8_t> bytes,
                                           transport::DeliveryMethod method) {
  Message* m;
  {
    std::lock_guard lock(free_mutex_);
    m = &Take(method, false, bytes.size());
  }
  m->bytes.assign(bytes.begin(), bytes.end());
  return *m;
}

RelayFanout::Message* RelayFanout::AcquireRelayed(int sender, std::span<const std::uint8_t> bytes,
                                                  transport::DeliveryMethod method) {
  Message* m;
  {
    std::lock_guard lock(free_mutex_);
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (sender < 0) return nullptr;
    const auto index = static_cast<std::size_t>(sender);
    // Grows to the highest peer id once; ids are reused, so this stays small.
    if (index >= waiting_by_sender_.size()) waiting_by_sender_.resize(index + 1, 0);
    int& mine = waiting_by_sender_[index];
    if (relayed_ >= kHardMaxRelayed || relayed_bytes_ + size > kHardMaxRelayedBytes) return nullptr;
    if (relayed_ >= kMaxRelayed || relayed_bytes_ + size > kMaxRelayedBytes) {
      // Full: the sender goes only when it holds at least an even share.
      const int others = senders_waiting_ - (mine > 0 ? 1 : 0);
      if (static_cast<std::int64_t>(mine) * (others + 1) >= relayed_) return nullptr;
    }
    if (mine++ == 0) ++senders_waiting_;
    ++relayed_;
    relayed_bytes_ += size;
    m = &Take(method, true, bytes.size());
    m->sender = sender;
  }
  m->bytes.assign(bytes.begin(), bytes.end());
  return m;
}

std::shared_ptr<RelayFanout::ReceiverSet> RelayFanout::NewSet() const {
  auto set = std::make_shared<ReceiverSet>();
  set->by_worker.resize(workers_.size());
  return set;
}

void RelayFanout::AddTo(ReceiverSet& set, const transport::NetPeerPtr& peer) const {
  set.by_worker[static_cast<std::size_t>(peer->Id()) % workers_.size()].push_back(peer);
  ++set.count;
}

void RelayFanout::Release(Message& message) {
  for (auto& list : message.receivers) list.clear();
  message.set.reset();
  message.except.reset();
  const auto size = static_cast<std::int64_t>(message.bytes.size());
  const std::size_t capacity = message.bytes.capacity();
  message.bytes.clear();
  std::vector<std::uint8_t> freed;  // a large buffer not kept, freed after the lock
  std::lock_guard lock(free_mutex_);
  if (message.relayed) {
    --relayed_;
    relayed_bytes_ -= size;
    if (--waiting_by_sender_[static_cast<std::size_t>(message.sender)] == 0) --senders_waiting_;
    message.sender = -1;
  }
  if (capacity > kKeptCapacity) {
    if (large_kept_bytes_ + capacity <= kMaxKeptLargeBytes) {
      large_kept_bytes_ += capacity;
      large_free_.push_back(&message);
      return;
    }
    freed.swap(message.bytes);
  }
  if (free_.size() < kMaxKept) {
    free_.push_back(&message);
    return;
  }
  // Freed: the last made takes its slot.
  const std::size_t slot = message.slot;
  messages_[slot] = std::move(messages_.back());
  messages_[slot]->slot = slot;
  messages_.pop_back();
}

void RelayFanout::Post(Message& message) {
  auto wanted = [&](std::size_t i) {
    return message.all_peers || !message.receivers[i].empty() ||
           (message.set && !message.set->by_worker[i].empty());
  };
  int targets = 0;
  for (std::size_t i = 0; i < workers_.size(); ++i) targets += wanted(i) ? 1 : 0;
  if (targets == 0 || !running_.load(std::memory_order_acquire)) {
    Release(message);
    return;
  }
  message.pending.store(targets, std::memory_order_relaxed);
  const bool deferred = tls_deferral.fanout == this;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (!wanted(i)) continue;
    Worker& w = *workers_[i];
    bool was_empty;
    {
      std::lock_guard lock(w.mutex);
      was_empty = w.queue.empty();
      w.queue.push_back(&message);
    }
    // Deferred, the worker is owed its wake and send pass even when busy:
    // it may take these in the batch it is on, before the deferral ends.
    if (deferred && i < kMaxDeferredWorkers)
      tls_deferral.pending |= std::uint64_t{1} << i;
    else if (was_empty)
      w.wake.notify_one();
  }
}

void RelayFanout::Hold(bool held) {
  held_.store(held, std::memory_order_release);
  if (held) return;
  for (auto& w : workers_) {
    { std::lock_guard lock(w->mutex); }
    w->wake.notify_one();
  }
}

std::int64_t RelayFanout::Waiting() const {
  std::lock_guard lock(free_mutex_);
  return static_cast<std::int64_t>(messages_.size() - free_.size() - large_free_.size());
}

std::size_t RelayFanout::KeptLargeBytes() const {
  std::lock_guard lock(free_mutex_);
  return large_kept_bytes_;
}

RelayFanout::Relayed RelayFanout::RelayedWaiting() const {
  std::lock_guard lock(free_mutex_);
  return {relayed_, relayed_bytes_, senders_waiting_};
}

bool RelayFanout::Waits(const Worker& worker) const {
  if (!running_.load(std::memory_order_acquire)) return false;
  if (held_.load(std::memory_order_acquire)) return true;
  // An owed send pass wakes it too: the posts it was owed for may already
  // have gone in the batch it was on when the wake-up came.
  return worker.queue.empty() && !worker.trigger;
}

void RelayFanout::Run(std::size_t index) {
  Worker& w = *workers_[index];
  std::vector<Message*> batch;
  batch.reserve(1024);
  std::vector<transport::BatchedMessage> run;
  run.reserve(1024);
  std::vector<transport::NetPeerPtr> all;
  std::vector<transport::NetPeerPtr> share;
  std::chrono::steady_clock::time_point last_warning{};
  std::int64_t left_out = 0;
  // At most one line a second per worker, with the count left out.
  auto warn = [&](std::size_t length, std::size_t count, const std::exception& ex) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_warning >= std::chrono::seconds(1)) {
      logger_.Warning("Could not send {Length} bytes to {Count} peers: {Error} ({LeftOut} left out)", length,
                      count, ex.what(), left_out);
      last_warning = now;
      left_out = 0;
    } else {
      ++left_out;
    }
  };
  // Messages to a shared receiver set (an area's relayed events) go in runs:
  // consecutive ones to the same set by the same method are queued together,
  // each receiver's lock taken once for the run.
  auto in_run = [](const Message& m, const Message& first) {
    return !m.all_peers && m.set && m.set == first.set && m.method == first.method;
  };
  bool trigger = false;
  auto done = [&](Message& m) {
    trigger |= m.trigger;
    if (m.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) Release(m);
  };
  for (;;) {
    {
      std::unique_lock lock(w.mutex);
      w.wake.wait(lock, [&] { return !Waits(w); });
      if (!running_.load(std::memory_order_acquire)) return;
      batch.swap(w.queue);
      trigger = w.trigger;
      w.trigger = false;
    }
    if (batch_taken_) batch_taken_(index);
    for (std::size_t at = 0; at < batch.size();) {
      Message* m = batch[at];
      if (in_run(*m, *m)) {
        std::size_t end = at;
        std::size_t bytes = 0;
        for (; end < batch.size() && in_run(*batch[end], *m); ++end) {
          run.push_back({batch[end]->bytes, batch[end]->except.get()});
          bytes += batch[end]->bytes.size();
        }
        const auto& list = m->set->by_worker[index];
        try {
          if (!list.empty()) manager_.SendBatchToPeers(list, run, m->method);
        } catch (const std::exception& ex) {
          warn(bytes, list.size(), ex);
        }
        run.clear();
        for (; at < end; ++at) done(*batch[at]);
        continue;
      }
      std::span<const transport::NetPeerPtr> receivers = m->receivers[index];
      if (m->all_peers) {
        manager_.GetPeersNonAlloc(all, transport::ConnectionState::Connected);
        for (auto& p : all)
          if (static_cast<std::size_t>(p->Id()) % workers_.size() == index) share.push_back(std::move(p));
        all.clear();
        receivers = share;
      }
      try {
        if (!receivers.empty()) manager_.SendToPeers(receivers, m->bytes, m->method);
      } catch (const std::exception& ex) {
        warn(m->bytes.size(), receivers.size(), ex);
      }
      share.clear();
      done(*m);
      ++at;
    }
    batch.clear();
    if (trigger) manager_.TriggerUpdate();
  }
}

}  // namespace halvern::relay::server::detail
