// The counting operator new and delete of the transport test program
// (CountingHeap.hpp); no tests of its own.
#include "CountingHeap.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace halvern::transport::testing {
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};
namespace {
std::atomic<std::int64_t> g_live_bytes{0};
}  // namespace
std::int64_t LiveHeapBytes() noexcept { return g_live_bytes.load(std::memory_order_relaxed); }
}  // namespace halvern::transport::testing

namespace counting = halvern::transport::testing;

void* operator new(std::size_t size) {
  if (counting::g_counting.load(std::memory_order_relaxed))
    counting::g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  counting::g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                   std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  counting::g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                                   std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
