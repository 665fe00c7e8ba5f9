#pragma once
// Counts heap allocations of the whole program, for the benchmarks' "no
// allocation in steady state" figures. Include in exactly one file per
// benchmark program.
//
// Release builds count every malloc (operator new and the native allocators
// both end there). Under AddressSanitizer, which owns malloc, only operator
// new is counted.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace halvern::bench {
inline std::atomic<std::uint64_t> g_allocations{0};
inline std::uint64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace halvern::bench

#if defined(__SANITIZE_ADDRESS__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  halvern::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
#include "ForwardedNew.hpp"
#else
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* malloc(std::size_t size) {
  halvern::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
#endif
