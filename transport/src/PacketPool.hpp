#pragma once
// Pooled packet buffers, so that steady-state traffic allocates nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace halvern::transport::detail {

struct Packet {
  std::vector<std::uint8_t> data;  // capacity kept across reuse
  int size = 0;
  std::uint8_t* Bytes() noexcept { return data.data(); }
  const std::uint8_t* Bytes() const noexcept { return data.data(); }
};

class PacketPool;
struct PacketReturn {
  PacketPool* pool = nullptr;
  void operator()(Packet* packet) const noexcept;
};
using PacketPtr = std::unique_ptr<Packet, PacketReturn>;

class PacketPool {
 public:
  PacketPool() { free_.reserve(kMaxFree); }
  static constexpr std::size_t kMaxFree = 8192;
  static constexpr std::size_t kMaxKeptCapacity = 256 * 1024;

  // A packet of exactly size bytes (contents unspecified).
  PacketPtr Get(int size) {
    std::unique_ptr<Packet> packet;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        packet = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!packet) packet = std::make_unique<Packet>();
    if (packet->data.size() < static_cast<std::size_t>(size)) {
      packet->data.resize(std::max<std::size_t>(static_cast<std::size_t>(size), 1500));
    }
    packet->size = size;
    return PacketPtr(packet.release(), PacketReturn{this});
  }
  PacketPtr Copy(const std::uint8_t* bytes, int size) {
    PacketPtr p = Get(size);
    if (size > 0) std::memcpy(p->Bytes(), bytes, static_cast<std::size_t>(size));
    return p;
  }
  void Return(Packet* packet) noexcept {
    std::unique_ptr<Packet> owned(packet);
    if (owned->data.capacity() > kMaxKeptCapacity) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(owned));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Packet>> free_;
};

inline void PacketReturn::operator()(Packet* packet) const noexcept {
  if (pool) {
    pool->Return(packet);
  } else {
    delete packet;
  }
}

}  // namespace halvern::transport::detail
