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
// A mapped array keeps its pages up to `length` when it shrinks; the pages
// past its capacity are handed back lazily (the system takes them when it
// needs memory) and their content is undefined until the array grows again.
struct alignas(64) ArrayHeader {
  std::size_t bytes;
  std::size_t length;  // mapped length (mapped arrays)
  bool mapped;
};
constexpr std::size_t kHeader = sizeof(ArrayHeader);
// From this size on an array gets pages of its own.
constexpr std::size_t kMappedBytes = std::size_t{1} << 20;

ArrayHeader* HeaderOf(void* p) noexcept {
  return reinterpret_cast<ArrayHeader*>(static_cast<char*>(p) - kHeader);
}
const ArrayHeader* HeaderOf(const void* p) noexcept {
  return reinterpret_cast<const ArrayHeader*>(static_cast<const char*>(p) - kHeader);
}

void* FromHeap(std::size_t bytes, void* old_base, std::size_t keep) {
  void* base =
      old_base == nullptr ? std::calloc(1, kHeader + bytes) : std::realloc(old_base, kHeader + bytes);
  if (base == nullptr) throw std::bad_alloc();
  auto* header = static_cast<ArrayHeader*>(base);
  header->bytes = bytes;
  header->length = 0;
  header->mapped = false;
  char* data = static_cast<char*>(base) + kHeader;
  if (old_base != nullptr && bytes > keep) std::memset(data + keep, 0, bytes - keep);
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

void* Mapped(std::size_t bytes) {
  const std::size_t length = MappedLength(bytes);
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
  (void)madvise(base, length, MADV_HUGEPAGE);  // a hint; fine without
#endif
  auto* header = static_cast<ArrayHeader*>(base);
  header->bytes = bytes;
  header->length = length;
  header->mapped = true;
  return static_cast<char*>(base) + kHeader;
}

// Pages wholly inside [from, to) may be taken back by the system.
void Release(char* from, char* to) noexcept {
  const std::uintptr_t page = PageSize();
  std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
  std::uintptr_t b = reinterpret_cast<std::uintptr_t>(to) & ~(page - 1);
  if (b <= a) return;
#if defined(MADV_FREE)
  if (madvise(reinterpret_cast<void*>(a), b - a, MADV_FREE) == 0) return;
#endif
  (void)madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
}

// Resizes a mapped array: the mapping only ever grows; shrinking releases the
// pages past the new capacity lazily, so that growing back finds them.
void* ResizeMapped(ArrayHeader* header, std::size_t bytes, std::size_t keep) {
  char* data = reinterpret_cast<char*>(header) + kHeader;
  const std::size_t old_bytes = header->bytes;
  // Kept bytes stay; the rest of the old capacity reads zero.
  std::memset(data + keep, 0, std::min(old_bytes, bytes) - std::min(keep, std::min(old_bytes, bytes)));
  if (bytes <= old_bytes) {
    Release(data + bytes, reinterpret_cast<char*>(header) + header->length);
    header->bytes = bytes;
    return data;
  }
  const std::size_t length = MappedLength(bytes);
  if (length <= header->length) {
    std::memset(data + old_bytes, 0, bytes - old_bytes);  // released pages: undefined until written
    header->bytes = bytes;
    return data;
  }
  // Past the mapping: clear its undefined end, then new pages come zeroed.
  std::memset(data + old_bytes, 0, header->length - kHeader - old_bytes);
  void* base = mremap(header, header->length, length, MREMAP_MAYMOVE);
  if (base == MAP_FAILED) throw std::bad_alloc();
  header = static_cast<ArrayHeader*>(base);
  header->bytes = bytes;
  header->length = length;
  return static_cast<char*>(base) + kHeader;
}

#endif
}  // namespace

void* AllocatePlain(std::size_t bytes) {
#if KELPIE_MAPPED_ARRAYS
  if (bytes >= kMappedBytes) return Mapped(bytes);
#endif
  return FromHeap(bytes, nullptr, 0);
}

void* ResizePlain(void* p, std::size_t bytes, std::size_t keep) {
  if (p == nullptr) return AllocatePlain(bytes);
  ArrayHeader* header = HeaderOf(p);
  const std::size_t old_bytes = header->bytes;
  if (keep > old_bytes) keep = old_bytes;
#if KELPIE_MAPPED_ARRAYS
  if (header->mapped) return ResizeMapped(header, bytes, keep);
  if (bytes >= kMappedBytes) {
    void* next = AllocatePlain(bytes);
    std::memcpy(next, p, std::min(keep, bytes));
    FreePlain(p);
    return next;
  }
#endif
  return FromHeap(bytes, header, keep);
}

void* ReadyPlain(const void* array, std::size_t bytes) {
#if KELPIE_MAPPED_ARRAYS
  if (bytes >= kMappedBytes) return nullptr;
  if (array != nullptr && HeaderOf(array)->mapped) return nullptr;
#else
  (void)array;
#endif
  void* base = std::malloc(kHeader + bytes);
  if (base == nullptr) throw std::bad_alloc();
  auto* header = static_cast<ArrayHeader*>(base);
  header->bytes = bytes;
  header->length = 0;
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
    munmap(header, header->length);
    return;
  }
#endif
  std::free(header);
}

void ThrowIndexOutOfRange() { throw halvern::IndexOutOfRangeException("Index out of range."); }

}  // namespace kelpie::engine::ecs::detail
