#pragma once
// Packet buffers sized to their message, recycled by size class, so that
// steady-state traffic allocates nothing and a queued message holds what it
// needs rather than a whole datagram. One store serves the process; each
// thread keeps a small cache per class and trades with the shared lists in
// batches, so the store's lock is taken once per batch, not per message.
// A SharedPacket is one message's bytes held by every peer of a fan-out:
// the last reference, on whichever thread drops it, gives the buffer back.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace halvern::transport::detail {

struct Packet {
  std::unique_ptr<std::uint8_t[]> buffer;
  int size = 0;              // bytes in use
  int capacity = 0;          // the size class
  std::atomic<int> refs{0};  // SharedPacket references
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

class SharedPacket {
 public:
  SharedPacket() noexcept = default;
  explicit SharedPacket(PacketPtr packet) noexcept : p_(packet.release()) {
    if (p_) p_->refs.store(1, std::memory_order_relaxed);
  }
  SharedPacket(const SharedPacket& other) noexcept : p_(other.p_) {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedPacket(SharedPacket&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  SharedPacket& operator=(SharedPacket other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~SharedPacket() { Reset(); }
  void Reset() noexcept {
    if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) PacketReturn{}(p_);
    p_ = nullptr;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  const std::uint8_t* Bytes() const noexcept { return p_->Bytes(); }
  int Size() const noexcept { return p_->size; }

 private:
  Packet* p_ = nullptr;
};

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
  // Heap memory freed outside the pool (a departed peer's reassembly
  // arrays) counts with the pool's own frees toward giving the heap's free
  // pages back to the system.
  static void NoteFreed(std::int64_t bytes);
};

}  // namespace halvern::transport::detail
