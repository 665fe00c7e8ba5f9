#pragma once
// The network time: systems updates since start, advanced on the loop
// thread, read by any thread without a lock.
#include <atomic>
#include <cstdint>

namespace halvern::relay::server {

class INetworkTime {
 public:
  virtual ~INetworkTime() = default;
  virtual std::uint32_t GetCurrentTime() const = 0;
};
class IServerNetworkTime : public INetworkTime {};

// Counts systems updates since start; advanced by the world's network-time
// system on the loop thread, read by the delta senders.
class ServerNetworkTime final : public IServerNetworkTime {
 public:
  std::uint32_t GetCurrentTime() const override { return time_.load(std::memory_order_relaxed); }
  void Advance() { time_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> time_{0};
};

}  // namespace halvern::relay::server
