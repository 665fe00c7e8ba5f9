#pragma once
// Private to the network server: the workers that queue relayed custom
// events to their receivers, so that the transport's receive thread, which
// also takes every ack, ping and handshake, never waits behind the fan-out of
// an event to a whole area. Each worker ("relay-fanout") owns the receivers
// whose peer id falls to it (id % workers) and takes events in the order they
// were posted, so a receiver gets each sender's events in the order they
// came. Threads: Acquire and Post from the receive threads (after the
// network-state lock is released); the workers; Start and Stop from the
// server's life cycle. Locks: its own, innermost; no network lock is taken by
// a worker. Memory: events and their receiver lists are recycled, so steady
// state allocates nothing; at most kMaxEvents events and kMaxBytes of their
// bytes wait, and an event beyond either is dropped and counted (the caller
// logs it).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/transport/NetManager.hpp"

namespace halvern::relay::server::detail {

class RelayFanout {
 public:
  // Each waiting event also holds its receivers (16 bytes each, 16 KiB for
  // an area of 1,000), and a recycled event keeps that room: 4,096 events
  // are under half a second of 1,000 x 10 events/s and at most 64 MiB.
  static constexpr int kMaxEvents = 1 << 12;
  static constexpr std::int64_t kMaxBytes = 64 << 20;

  struct Event {
    std::vector<std::uint8_t> bytes;
    transport::DeliveryMethod method = transport::DeliveryMethod::ReliableOrdered;
    std::vector<std::vector<transport::NetPeerPtr>> receivers;  // by worker
    std::atomic<int> pending{0};                                // workers still to take it
    void Add(const transport::NetPeerPtr& peer) {
      receivers[static_cast<std::size_t>(peer->Id()) % receivers.size()].push_back(peer);
    }
  };

  RelayFanout(transport::NetManager& manager, logging::Logger logger, int workers);
  ~RelayFanout();
  RelayFanout(const RelayFanout&) = delete;
  RelayFanout& operator=(const RelayFanout&) = delete;

  void Start();
  // Ends the workers; events still waiting are dropped (the transport is
  // stopping too).
  void Stop();
  // An event holding the bytes, its receivers to add, or null when the
  // bounds are reached.
  Event* Acquire(std::span<const std::uint8_t> bytes, transport::DeliveryMethod method);
  // Hands the filled event to the workers of its receivers.
  void Post(Event* event);
  // Gives back an acquired event that is not posted.
  void Release(Event* event);
  std::int64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Event*> queue;
    std::thread thread;
  };
  void Run(std::size_t index);

  transport::NetManager& manager_;
  logging::Logger logger_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> running_{false};

  std::mutex free_mutex_;
  std::vector<std::unique_ptr<Event>> events_;  // every event made, at most kMaxEvents
  std::vector<Event*> free_;
  std::int64_t waiting_bytes_ = 0;  // under free_mutex_
  std::atomic<std::int64_t> dropped_{0};
};

}  // namespace halvern::relay::server::detail
