#pragma once
// Packet buffers sized to their message, recycled by size class, so that
// steady-state traffic allocates nothing and a queued message holds what it
// needs rather than a whole datagram. One store serves the process; each
// thread keeps a small cache per class and trades with the shared lists in
// batches, so the store's lock is taken once per batch, not per message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace halvern::transport::detail {

struct Packet {
  std::unique_ptr<std::uint8_t[]> buffer;
  int size = 0;      // bytes in use
  int capacity = 0;  // the size class
  std::uint8_t* Bytes() noexcept { return buffer.get(); }
  const std::uint8_t* Bytes() const noexcept { return buffer.get(); }
  // What the packet really holds on the heap, its record and buffer with
  // their allocator headers.
  std::int64_t Footprint() const noexcept {
    return static_cast<std::int64_t>(sizeof(Packet)) + capacity + 32;
  }
  static std::int64_t FootprintOf(int size) noexcept;  // of a packet of size bytes
};

struct PacketReturn {
  void operator()(Packet* packet) const noexcept;
};
using PacketPtr = std::unique_ptr<Packet, PacketReturn>;

class PacketPool {
 public:
  // A packet of exactly size bytes (contents unspecified).
  PacketPtr Get(int size);
  PacketPtr Copy(const std::uint8_t* bytes, int size) {
    PacketPtr p = Get(size);
    if (size > 0) std::memcpy(p->Bytes(), bytes, static_cast<std::size_t>(size));
    return p;
  }
  // The buffer capacity a packet of size bytes gets.
  static int ClassCapacity(int size) noexcept;
};

}  // namespace halvern::transport::detail
