#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "halvern/native/Errors.hpp"
#include "kelpie/ecs/Memory.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#define KELPIE_MAPPED_ARRAYS 1
#endif

namespace kelpie::engine::ecs::detail {

namespace {
// Before each array: its capacity in bytes and where its memory came from.
// A mapped array keeps its mapping up to `length` when it shrinks, and
// everything past its capacity reads zero, so that growing back clears
// nothing: a regrowth that had to clear what a shrink left would write it
// all in one resize. A shrink clears what was written past the new capacity
// and hands those pages back lazily (the system takes them when it needs
// memory, and they read zero either way): dropping them at once would fault
// every one in again when the array refills, round after round.
// Its mapping is followed by address space it reserved (inaccessible, so
// not charged as memory) up to `reserved`: growing into that only opens
// pages in place, where remapping would move every page table entry of a
// large array in one resize.
struct alignas(64) ArrayHeader {
  std::size_t bytes;
  std::size_t length;    // mapped length (mapped arrays)
  std::size_t reserved;  // mapped and reserved length (mapped arrays)
  bool mapped;
};
constexpr std::size_t kHeader = sizeof(ArrayHeader);

ArrayHeader* HeaderOf(void* p) noexcept {
  return reinterpret_cast<ArrayHeader*>(static_cast<char*>(p) - kHeader);
}
const ArrayHeader* HeaderOf(const void* p) noexcept {
  return reinterpret_cast<const ArrayHeader*>(static_cast<const char*>(p) - kHeader);
}

// The end of what a resize from `old_bytes` to `bytes` keeping `keep` has to
// clear inside the old capacity: bytes from `zero_from` on already read zero.
std::size_t DirtyEnd(std::size_t old_bytes, std::size_t bytes, std::size_t keep,
                     std::size_t zero_from) noexcept {
  return std::max(keep, std::min({old_bytes, bytes, zero_from}));
}

void* FromHeap(std::size_t bytes, void* old_base, std::size_t keep, std::size_t zero_from) {
  const std::size_t old_bytes = old_base == nullptr ? 0 : static_cast<ArrayHeader*>(old_base)->bytes;
  void* base =
      old_base == nullptr ? std::calloc(1, kHeader + bytes) : std::realloc(old_base, kHeader + bytes);
  if (base == nullptr) throw std::bad_alloc();
  auto* header = static_cast<ArrayHeader*>(base);
  header->bytes = bytes;
  header->length = 0;
  header->reserved = 0;
  header->mapped = false;
  char* data = static_cast<char*>(base) + kHeader;
  if (old_base != nullptr) {
    std::memset(data + keep, 0, DirtyEnd(old_bytes, bytes, keep, zero_from) - keep);
    if (bytes > old_bytes) std::memset(data + old_bytes, 0, bytes - old_bytes);
  }
  return data;
}

#if KELPIE_MAPPED_ARRAYS
std::size_t PageSize() noexcept {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}
std::size_t MappedLength(std::size_t bytes) noexcept {
  const std::size_t page = PageSize();
  return (kHeader + bytes + page - 1) & ~(page - 1);
}

// A mapping reserves address space for this many times its length, up to
// kMostReserved: the doublings up to it grow in place.
constexpr std::size_t kReserveFactor = 1024;
constexpr std::size_t kMostReserved = std::size_t{16} << 30;

// Inaccessible address space for a mapping of `length` and its growth (its
// length in `*reserved`), or null where none is to be had.
void* Reserve(std::size_t length, std::size_t* reserved) noexcept {
  *reserved = std::max(length, std::min(length, kMostReserved / kReserveFactor) * kReserveFactor);
  void* base = mmap(nullptr, *reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return base == MAP_FAILED ? nullptr : base;
}

// No huge pages are asked for: faulting one in clears (and may first
// compact memory for) 2 MiB in one addition.
void* Mapped(std::size_t bytes) {
  const std::size_t length = MappedLength(bytes);
  std::size_t reserved = 0;
  void* base = Reserve(length, &reserved);
  if (base != nullptr && mprotect(base, length, PROT_READ | PROT_WRITE) != 0) {
    munmap(base, reserved);
    base = nullptr;
  }
  if (base == nullptr) {  // no room to grow in place: the length alone
    reserved = length;
    base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
  }
  auto* header = static_cast<ArrayHeader*>(base);
  header->bytes = bytes;
  header->length = length;
  header->reserved = reserved;
  header->mapped = true;
  return static_cast<char*>(base) + kHeader;
}

// Extends a mapping to `length`: in place inside its reservation, else
// moved into a new one (its page tables move, once per kReserveFactor), or
// remapped wherever it fits when none is to be had.
ArrayHeader* GrowMapping(ArrayHeader* header, std::size_t length) {
  char* base = reinterpret_cast<char*>(header);
  const std::size_t old_length = header->length;
  const std::size_t old_reserved = header->reserved;
  if (length <= old_reserved) {
    if (mprotect(base + old_length, length - old_length, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
    header->length = length;
    return header;
  }
  std::size_t reserved = 0;
  void* target = Reserve(length, &reserved);
  void* moved = target != nullptr ? mremap(base, old_length, length, MREMAP_MAYMOVE | MREMAP_FIXED, target)
                                  : mremap(base, old_length, length, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) {
    if (target != nullptr) munmap(target, reserved);
    throw std::bad_alloc();
  }
  if (target == nullptr) reserved = length;
  // The mapping has left; the address space it had reserved is given back.
  if (old_reserved > old_length) munmap(base + old_length, old_reserved - old_length);
  header = static_cast<ArrayHeader*>(moved);
  header->length = length;
  header->reserved = reserved;
  return header;
}

// The system may take the pages of [from, to) (page aligned, cleared
// already) when it needs memory; taken or not, they read zero.
void Release(char* from, char* to) noexcept {
  if (to <= from) return;
#if defined(MADV_FREE)
  (void)madvise(from, static_cast<std::size_t>(to - from), MADV_FREE);  // a hint; fine without
#endif
}

char* PageUp(char* p) noexcept {
  const std::uintptr_t page = PageSize();
  return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1));
}

// Resizes a mapped array: the mapping only ever grows. Everything past the
// capacity reads zero (ArrayHeader), so growing clears nothing; shrinking
// clears what was written past what it keeps and hands back the whole pages
// past the new capacity.
void* ResizeMapped(ArrayHeader* header, std::size_t bytes, std::size_t keep, std::size_t zero_from) {
  char* data = reinterpret_cast<char*>(header) + kHeader;
  const std::size_t old_bytes = header->bytes;
  // Kept bytes stay; the rest of the old capacity reads zero. Bytes never
  // written are zero already, and clearing them would fault their pages in.
  const std::size_t dirty_end = std::max(keep, std::min(old_bytes, zero_from));
  if (bytes < old_bytes) {
    std::memset(data + keep, 0, dirty_end - keep);
    Release(PageUp(data + bytes), PageUp(data + old_bytes));
    header->bytes = bytes;
    return data;
  }
  std::memset(data + keep, 0, dirty_end - keep);
  if (MappedLength(bytes) > header->length) header = GrowMapping(header, MappedLength(bytes));
  header->bytes = bytes;
  return reinterpret_cast<char*>(header) + kHeader;
}

#endif
}  // namespace

void* AllocatePlain(std::size_t bytes) {
#if KELPIE_MAPPED_ARRAYS
  if (bytes >= kMappedBytes) return Mapped(bytes);
#endif
  return FromHeap(bytes, nullptr, 0, 0);
}

void* ResizePlain(void* p, std::size_t bytes, std::size_t keep, std::size_t zero_from) {
  if (p == nullptr) return AllocatePlain(bytes);
  ArrayHeader* header = HeaderOf(p);
  const std::size_t old_bytes = header->bytes;
  if (keep > old_bytes) keep = old_bytes;
  if (keep > bytes) keep = bytes;
#if KELPIE_MAPPED_ARRAYS
  if (header->mapped) return ResizeMapped(header, bytes, keep, zero_from);
  if (bytes >= kMappedBytes) {
    void* next = AllocatePlain(bytes);
    std::memcpy(next, p, std::min(keep, bytes));
    FreePlain(p);
    return next;
  }
#endif
  return FromHeap(bytes, header, keep, zero_from);
}

void* ReadyPlain(const void* array, std::size_t bytes, std::size_t* to_make) {
  *to_make = bytes;
#if KELPIE_MAPPED_ARRAYS
  if (array != nullptr && HeaderOf(array)->mapped) return nullptr;
  if (bytes >= kMappedBytes) {
    if (array == nullptr) return nullptr;
    // Fresh pages read zero: only those the move writes need faulting in.
    *to_make = std::min(bytes, HeaderOf(array)->bytes);
    return Mapped(bytes);
  }
#else
  (void)array;
#endif
  void* base = std::malloc(kHeader + bytes);
  if (base == nullptr) throw std::bad_alloc();
  auto* header = static_cast<ArrayHeader*>(base);
  header->bytes = bytes;
  header->length = 0;
  header->reserved = 0;
  header->mapped = false;
  return static_cast<char*>(base) + kHeader;
}

void ZeroPlain(void* block, std::size_t from, std::size_t to) noexcept {
  if (to > from) std::memset(static_cast<char*>(block) + from, 0, to - from);
}

void* AdoptPlain(void* p, void* ready, std::size_t keep) noexcept {
  if (p != nullptr) {
    keep = std::min({keep, HeaderOf(p)->bytes, HeaderOf(ready)->bytes});
    std::memcpy(ready, p, keep);
    FreePlain(p);
  }
  return ready;
}

void FreePlain(void* p) noexcept {
  if (p == nullptr) return;
  ArrayHeader* header = HeaderOf(p);
#if KELPIE_MAPPED_ARRAYS
  if (header->mapped) {
    munmap(header, header->reserved);
    return;
  }
#endif
  std::free(header);
}

void ThrowIndexOutOfRange() { throw halvern::IndexOutOfRangeException("Index out of range."); }

}  // namespace kelpie::engine::ecs::detail
