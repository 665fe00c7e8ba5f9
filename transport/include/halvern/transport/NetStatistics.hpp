#pragma once
// Cumulative counters of a manager (collected when the EnableStatistics
// setting is on). Every counter is a 64-bit atomic, safe to read from any thread.
#include <atomic>
#include <cstdint>

namespace halvern::transport {

class NetStatistics {
 public:
  std::uint64_t PacketsSent() const noexcept { return packets_sent_.load(std::memory_order_relaxed); }
  std::uint64_t PacketsReceived() const noexcept { return packets_received_.load(std::memory_order_relaxed); }
  std::uint64_t BytesSent() const noexcept { return bytes_sent_.load(std::memory_order_relaxed); }
  std::uint64_t BytesReceived() const noexcept { return bytes_received_.load(std::memory_order_relaxed); }
  // Reliable packets sent again because no acknowledgement came in time.
  std::uint64_t PacketLoss() const noexcept { return packet_loss_.load(std::memory_order_relaxed); }
  // Unreliable and sequenced messages dropped because the peer's send queue was full.
  std::uint64_t DroppedUnreliable() const noexcept {
    return dropped_unreliable_.load(std::memory_order_relaxed);
  }
  // PacketLoss as a share of PacketsSent, in percent.
  std::uint64_t PacketLossPercent() const noexcept {
    auto sent = PacketsSent();
    return sent == 0 ? 0 : PacketLoss() * 100 / sent;
  }

  void Reset() noexcept {
    packets_sent_ = 0;
    packets_received_ = 0;
    bytes_sent_ = 0;
    bytes_received_ = 0;
    packet_loss_ = 0;
    dropped_unreliable_ = 0;
  }

  void AddSent(std::uint64_t packets, std::uint64_t bytes) noexcept {
    packets_sent_.fetch_add(packets, std::memory_order_relaxed);
    bytes_sent_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void AddReceived(std::uint64_t packets, std::uint64_t bytes) noexcept {
    packets_received_.fetch_add(packets, std::memory_order_relaxed);
    bytes_received_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void AddDroppedUnreliable(std::uint64_t messages) noexcept {
    dropped_unreliable_.fetch_add(messages, std::memory_order_relaxed);
  }
  void AddPacketLoss(std::uint64_t packets) noexcept {
    packet_loss_.fetch_add(packets, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> packets_sent_{0};
  std::atomic<std::uint64_t> packets_received_{0};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<std::uint64_t> packet_loss_{0};
  std::atomic<std::uint64_t> dropped_unreliable_{0};
};

}  // namespace halvern::transport
