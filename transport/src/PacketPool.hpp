#pragma once
// Packet buffers sized to their message, recycled by size class, so that
// steady-state traffic allocates nothing and a queued message holds what it
// needs rather than a whole datagram. One store serves the process; each
// thread keeps a small cache per class and trades with the shared lists in
// batches, so the store's lock is taken once per batch, not per message.
// A SharedPacket is one message's bytes held by every peer of a fan-out:
// the last reference, on whichever thread drops it, gives the buffer back.
// PacketShares and PacketDrops take and drop its references in bulk.
#include <array>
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
  friend class PacketShares;
  friend class PacketDrops;
  struct Adopt {};
  SharedPacket(Packet* packet, Adopt) noexcept : p_(packet) {}  // a reference already counted
  Packet* p_ = nullptr;
};

// References to one SharedPacket handed out by one thread to many holders
// (the receivers of a fan-out), counted in blocks: the count is one cache
// line that the threads of a fan-out and of the acks all write, so one
// atomic operation per block rather than per holder. What is left of a
// block goes back with Reset.
class PacketShares {
 public:
  PacketShares() noexcept = default;
  PacketShares(PacketShares&& other) noexcept
      : body_(std::move(other.body_)), left_(std::exchange(other.left_, 0)) {}
  PacketShares& operator=(PacketShares&&) = delete;
  ~PacketShares() { Reset(); }
  void Reset(SharedPacket body = {}) noexcept {
    // left_ > 0 implies a body; the test of both also tells the compiler so.
    if (left_ > 0 && body_.p_)
      body_.p_->refs.fetch_sub(left_, std::memory_order_release);  // body_ holds one more
    left_ = 0;
    body_ = std::move(body);
  }
  explicit operator bool() const noexcept { return static_cast<bool>(body_); }
  const SharedPacket& Body() const noexcept { return body_; }
  SharedPacket Take() noexcept {
    if (left_ == 0) {
      body_.p_->refs.fetch_add(kBlock, std::memory_order_relaxed);
      left_ = kBlock;
    }
    --left_;
    return SharedPacket(body_.p_, SharedPacket::Adopt{});
  }

 private:
  static constexpr int kBlock = 64;
  SharedPacket body_;
  int left_ = 0;
};

// References dropped by one thread, gathered so that the drops of one
// packet (a batch of acks from many peers covers the same few fan-out
// messages) cost one atomic operation together. Flush gives them back;
// until then the packets stay held.
class PacketDrops {
 public:
  PacketDrops() = default;
  PacketDrops(const PacketDrops&) = delete;
  PacketDrops& operator=(const PacketDrops&) = delete;
  ~PacketDrops() { Flush(); }
  void Drop(SharedPacket& packet) noexcept {
    Packet* p = std::exchange(packet.p_, nullptr);
    if (!p) return;
    Slot& slot = slots_[(reinterpret_cast<std::uintptr_t>(p) >> 6) & (kSlots - 1)];
    if (slot.packet == p) {
      ++slot.count;
      return;
    }
    if (slot.packet) {
      Give(slot);
    } else {
      used_[used_count_++] = static_cast<std::uint16_t>(&slot - slots_.data());
    }
    slot.packet = p;
    slot.count = 1;
  }
  void Flush() noexcept {
    for (std::size_t i = 0; i < used_count_; ++i) {
      Slot& slot = slots_[used_[i]];
      Give(slot);
      slot.packet = nullptr;
    }
    used_count_ = 0;
  }

 private:
  static constexpr std::size_t kSlots = 256;
  struct Slot {
    Packet* packet = nullptr;
    int count = 0;
  };
  static void Give(const Slot& slot) noexcept {
    if (slot.packet->refs.fetch_sub(slot.count, std::memory_order_acq_rel) == slot.count)
      PacketReturn{}(slot.packet);
  }
  std::array<Slot, kSlots> slots_{};
  std::array<std::uint16_t, kSlots> used_{};
  std::size_t used_count_ = 0;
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
