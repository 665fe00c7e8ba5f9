#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "kelpie/ecs/Memory.hpp"
#include "kelpie/ecs/StructHeap.hpp"

namespace kelpie::engine::ecs {
namespace {

using detail::AllocateZeroed;
using detail::ReallocZeroed;
using detail::ZeroedArray;

// Entry i holds i + 1 for every kept entry; every other entry must read zero.
void ExpectKeptThenZero(const ZeroedArray<std::uint32_t>& array, std::size_t kept, std::size_t length) {
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < length; ++i)
    if (array[i] != (i < kept ? static_cast<std::uint32_t>(i + 1) : 0u)) ++wrong;
  EXPECT_EQ(wrong, 0u);
}

// Small arrays live in the C heap, large ones (detail::kMappedBytes on) are
// mapped and keep their mapping when they shrink: every resize keeps the kept
// entries and zeroes the rest, also entries that held values before a shrink
// and pages released by it. Entries written up to `written` only, the resize
// told so, still read zero past the kept ones.
TEST(PlainArrayTest, ResizeKeepsEntriesAndZeroesTheRest) {
  constexpr std::size_t kLarge = detail::kMappedBytes / sizeof(std::uint32_t);
  constexpr std::size_t kAll = SIZE_MAX;
  struct Case {
    const char* name;
    std::size_t from, to, keep, written;
  };
  const Case cases[] = {
      {"small grows", 512, 1024, 512, kAll},
      {"small grows large", 1024, 2 * kLarge, 1024, kAll},
      {"large grows", 2 * kLarge, 4 * kLarge, 2 * kLarge, kAll},
      {"large shrinks", 4 * kLarge, 2 * kLarge, kLarge / 2 + 3, kAll},
      {"large shrinks small", 2 * kLarge, 1024, 100, kAll},
      {"large keeps fewer", 2 * kLarge, 2 * kLarge, 7, kAll},
      {"small grows, written in part", 1024, 2048, 300, 700},
      {"large grows, written in part", 4 * kLarge, 8 * kLarge, kLarge, 3 * kLarge + 5},
      {"large shrinks, written in part", 4 * kLarge, 2 * kLarge, 10, 3 * kLarge},
      {"large grows past its reservation", kLarge, 2048 * kLarge, kLarge / 2, kLarge - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto array = AllocateZeroed<std::uint32_t>(c.from);
    ExpectKeptThenZero(array, 0, c.from);
    const std::size_t written = std::min(c.written, c.from);
    for (std::size_t i = 0; i < written; ++i) array[i] = static_cast<std::uint32_t>(i + 1);
    ReallocZeroed(array, c.to, c.keep, c.written);
    ExpectKeptThenZero(array, c.keep, c.to);
    // Growing back shows no stale entry either.
    ReallocZeroed(array, c.from, c.keep);
    ExpectKeptThenZero(array, c.keep, c.from);
  }
}

// From half full on, each insertion zeroes a share of the next block, so the
// doubling writes at most one share of fresh bytes. A next block that is
// mapped reads zero already: only the part the doubling copies into is made,
// so that the copy faults no page. An array that is mapped grows in place
// and readies nothing. Every entry is kept and every new one reads zero.
TEST(PlainArrayTest, TheNodeTableMakesItsNextBlockOverTheInsertionsBeforeTheDoubling) {
  detail::PodVector<std::uint64_t> nodes;
  std::size_t readied_doublings = 0, readied_into_mapped = 0;
  while (nodes.capacity() < 8 * detail::kMappedBytes / sizeof(std::uint64_t)) {
    const std::size_t capacity = nodes.capacity();
    const std::size_t bytes = 2 * capacity * sizeof(std::uint64_t);
    const bool into_mapped = bytes >= detail::kMappedBytes;
    const std::size_t to_make = into_mapped ? bytes / 2 : bytes;
    const std::size_t share = to_make / std::max<std::size_t>(capacity / 2, 1) + 1;
    const bool readies = capacity >= decltype(nodes)::kReadyAheadFrom &&
                         capacity * sizeof(std::uint64_t) < detail::kMappedBytes;
    std::size_t made = 0;
    while (nodes.size() < capacity) {
      const std::size_t size = nodes.size();
      std::uint64_t& entry = nodes.emplace_back();
      ASSERT_EQ(entry, 0u) << size;
      entry = size + 1;
      if (!readies || size < capacity / 2) {
        ASSERT_EQ(nodes.NextReadied(), 0u) << size;
      } else {
        ASSERT_GT(nodes.NextReadied(), made) << size;
        ASSERT_LE(nodes.NextReadied() - made, share) << size;
      }
      made = nodes.NextReadied();
    }
    if (readies) {
      ++readied_doublings;
      readied_into_mapped += into_mapped ? 1 : 0;
      EXPECT_GE(made + share, to_make) << capacity;  // the doubling writes one share at most
      EXPECT_LE(made, to_make) << capacity;
    }
    const std::size_t size = nodes.size();
    nodes.emplace_back() = size + 1;
    ASSERT_EQ(nodes.NextReadied(), 0u);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i <= size; ++i) wrong += nodes[i] != i + 1;
    for (std::size_t i = size + 1; i < nodes.capacity(); ++i) wrong += nodes.data()[i] != 0;
    ASSERT_EQ(wrong, 0u) << capacity;
  }
  EXPECT_GE(readied_doublings, 5u);
  EXPECT_EQ(readied_into_mapped, 1u);
}

#if defined(__linux__)
// Pages of [from, to) that are resident.
std::size_t ResidentPages(const void* from, const void* to) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
  const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(to);
  std::vector<unsigned char> in((b - a + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(a), b - a, in.data()) != 0) return SIZE_MAX;
  return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char v) { return v & 1; }));
}

// A mapped array grows in place (no entry moves, no page table moves), and
// neither the growth nor clearing what was not kept touches the pages that
// nothing wrote, but for the one its mapping ended in: the rest are faulted
// in as the array's owner writes them.
TEST(PlainArrayTest, AMappedArrayGrowsInPlaceWithoutTouchingUnwrittenPages) {
  constexpr std::size_t kEntries = 4 * detail::kMappedBytes / sizeof(std::uint32_t);
  auto array = AllocateZeroed<std::uint32_t>(kEntries);
  const std::uint32_t* before = array.get();
  const std::size_t written = kEntries / 4, keep = kEntries / 8;
  for (std::size_t i = 0; i < written; ++i) array[i] = static_cast<std::uint32_t>(i + 1);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t growths = 0;
  for (std::size_t capacity = 2 * kEntries; capacity <= 64 * kEntries; capacity *= 2) {
    SCOPED_TRACE(capacity);
    ReallocZeroed(array, capacity, growths == 0 ? keep : capacity, written);
    ++growths;
    ASSERT_EQ(array.get(), before);
    const auto* untouched = reinterpret_cast<const char*>(array.get() + written) + page;
    EXPECT_LE(ResidentPages(untouched, array.get() + capacity), growths);
  }
  ExpectKeptThenZero(array, keep, 64 * kEntries);
}

// Round after round of filling, shrinking and growing back: what was kept
// stays, everything past it reads zero, and the array stays where it is.
TEST(PlainArrayTest, AMappedArrayShrunkAndGrownBackReadsZeroPastWhatItKept) {
  constexpr std::size_t kEntries = 8 * detail::kMappedBytes / sizeof(std::uint32_t);
  auto array = AllocateZeroed<std::uint32_t>(kEntries);
  const std::uint32_t* before = array.get();
  for (std::size_t i = 0; i < kEntries; ++i) array[i] = static_cast<std::uint32_t>(i + 1);
  const std::size_t keep = kEntries / 8, shrunk = kEntries / 4;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ReallocZeroed(array, shrunk, keep);
    ASSERT_EQ(array.get(), before);
    ExpectKeptThenZero(array, keep, shrunk);
    ReallocZeroed(array, kEntries, keep);
    ASSERT_EQ(array.get(), before);
    ExpectKeptThenZero(array, keep, kEntries);
    for (std::size_t i = keep; i < kEntries; ++i) array[i] = static_cast<std::uint32_t>(i + 1);
  }
}
#endif

}  // namespace
}  // namespace kelpie::engine::ecs
