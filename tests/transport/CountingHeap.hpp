#pragma once
// The transport test program's operator new and delete (CountingHeap_test.cpp)
// count what the process allocates: the number of allocations while counting
// is on, and the bytes live at any time. Tests of one process run one at a
// time (ctest runs each test on its own), so the figures are the test's.
#include <atomic>
#include <cstdint>

namespace halvern::transport::testing {

extern std::atomic<bool> g_counting;
extern std::atomic<std::uint64_t> g_allocations;
// Bytes handed out and not yet given back (the allocator's usable sizes).
std::int64_t LiveHeapBytes() noexcept;

}  // namespace halvern::transport::testing
