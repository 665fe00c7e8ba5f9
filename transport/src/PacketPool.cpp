#include "PacketPool.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace halvern::transport::detail {
namespace {

constexpr std::array<int, 26> kClasses = {32,    48,    64,    96,    128,   192,   256,    384,   512,
                                          768,   1024,  1536,  2048,  3072,  4096,  6144,   8192,  12288,
                                          16384, 24576, 32768, 49152, 65536, 98304, 131072, 262144};
constexpr int kClassCount = static_cast<int>(kClasses.size());
constexpr int kMaxPooled = kClasses[kClassCount - 1];
constexpr std::size_t kBatch = 32;  // packets moved per trip to the shared lists
// Kept for reuse, per class: what steady traffic cycles through, not the
// high-water mark of a burst (peers that held their full receive bound and
// left give the rest back).
constexpr std::int64_t kSharedBytesPerClass = 4 << 20;
// Bytes freed beyond the reserve after which the heap's free pages go back
// to the system (a burst freed in the middle of the heap otherwise stays
// resident).
constexpr std::int64_t kTrimAfterBytes = 8 << 20;
constexpr std::int64_t kLocalBytesPerClass = 256 * 1024;  // in one thread's cache, per class

// The classes are 32, then 1.5 and 2 times each power of two to 131072,
// then 262144: found from the size's highest bit, since every acknowledged
// packet asks (its footprint) as well as every Get and return.
constexpr int kLastPairedClass = 131072;
constexpr int ClassOf(int size) noexcept {
  if (size <= kClasses[0]) return 0;
  if (size > kLastPairedClass) return size <= kMaxPooled ? kClassCount - 1 : -1;
  const int bits = std::bit_width(static_cast<unsigned>(size - 1));  // 2^(bits-1) < size <= 2^bits
  const int half = 3 << (bits - 2);                                  // 1.5 * 2^(bits-1)
  return size <= half ? 2 * bits - 11 : 2 * bits - 10;
}
// Each class holds its own size and the next size up falls in the next class.
constexpr bool ClassesMatchTable() {
  for (int i = 0; i < kClassCount; ++i) {
    const int capacity = kClasses[static_cast<std::size_t>(i)];
    if (ClassOf(capacity) != i || ClassOf(capacity + 1) != (i + 1 < kClassCount ? i + 1 : -1)) return false;
  }
  return ClassOf(1) == 0;
}
static_assert(ClassesMatchTable());

std::size_t LocalLimit(int cls) noexcept {
  auto n = static_cast<std::size_t>(kLocalBytesPerClass / kClasses[static_cast<std::size_t>(cls)]);
  return std::clamp<std::size_t>(n, 2, 2 * kBatch);
}

// The shared lists; never destroyed, so that thread caches can hand back
// their packets whenever their threads end.
struct Shared {
  std::mutex mutex;
  std::array<std::vector<Packet*>, kClassCount> free;
  std::int64_t freed_since_trim = 0;
};
Shared& TheShared() {
  static Shared* shared = new Shared;
  return *shared;
}

// Counts bytes freed back to the heap, under the shared lock; true when
// enough have been freed since the last trim that one is due now.
bool CountFreed(Shared& shared, std::int64_t bytes) {
  shared.freed_since_trim += bytes;
  if (shared.freed_since_trim < kTrimAfterBytes) return false;
  shared.freed_since_trim = 0;
  return true;
}

void TrimHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

struct Cache {
  std::array<std::vector<Packet*>, kClassCount> free;
  Cache() {
    for (auto& list : free) list.reserve(2 * kBatch + 1);
  }
  ~Cache() {
    for (int c = 0; c < kClassCount; ++c) Spill(c, 0);
  }
  // Moves packets of class c to the shared lists until keep are left.
  void Spill(int c, std::size_t keep) {
    auto& local = free[static_cast<std::size_t>(c)];
    if (local.size() <= keep) return;
    Shared& shared = TheShared();
    bool trim = false;
    {
      std::lock_guard lock(shared.mutex);
      auto& global = shared.free[static_cast<std::size_t>(c)];
      const auto max = static_cast<std::size_t>(kSharedBytesPerClass / kClasses[static_cast<std::size_t>(c)]);
      while (local.size() > keep) {
        Packet* p = local.back();
        local.pop_back();
        if (global.size() < max) {
          global.push_back(p);
        } else {
          trim = CountFreed(shared, p->Footprint()) || trim;
          delete p;
        }
      }
    }
    if (trim) TrimHeap();
  }
  // Takes a batch of class c from the shared lists; false when they have none.
  bool Refill(int c) {
    Shared& shared = TheShared();
    auto& local = free[static_cast<std::size_t>(c)];
    std::lock_guard lock(shared.mutex);
    auto& global = shared.free[static_cast<std::size_t>(c)];
    for (std::size_t i = 0; i < kBatch && !global.empty(); ++i) {
      local.push_back(global.back());
      global.pop_back();
    }
    return !local.empty();
  }
};

Cache& TheCache() {
  thread_local Cache cache;
  return cache;
}

}  // namespace

void PacketPool::NoteFreed(std::int64_t bytes) {
  if (bytes <= 0) return;
  Shared& shared = TheShared();
  bool trim = false;
  {
    std::lock_guard lock(shared.mutex);
    trim = CountFreed(shared, bytes);
  }
  if (trim) TrimHeap();
}

int PacketPool::ClassCapacity(int size) noexcept {
  int c = ClassOf(size);
  return c < 0 ? size : kClasses[static_cast<std::size_t>(c)];
}

std::int64_t Packet::FootprintOf(int size) noexcept {
  return static_cast<std::int64_t>(sizeof(Packet)) + PacketPool::ClassCapacity(size) + 32;
}

PacketPtr PacketPool::Get(int size) {
  int c = ClassOf(size);
  Packet* p = nullptr;
  if (c >= 0) {
    Cache& cache = TheCache();
    auto& local = cache.free[static_cast<std::size_t>(c)];
    if (!local.empty() || cache.Refill(c)) {
      p = local.back();
      local.pop_back();
    }
  }
  if (!p) {
    int capacity = c < 0 ? size : kClasses[static_cast<std::size_t>(c)];
    p = new Packet;
    p->buffer.reset(new std::uint8_t[static_cast<std::size_t>(capacity > 0 ? capacity : 1)]);
    p->capacity = capacity;
  }
  p->size = size;
  return PacketPtr(p);
}

void PacketReturn::operator()(Packet* packet) const noexcept {
  if (packet->capacity > kMaxPooled) {
    delete packet;
    return;
  }
  int c = ClassOf(packet->capacity);
  Cache& cache = TheCache();
  auto& local = cache.free[static_cast<std::size_t>(c)];
  local.push_back(packet);
  if (local.size() > LocalLimit(c)) cache.Spill(c, LocalLimit(c) / 2);
}

}  // namespace halvern::transport::detail
