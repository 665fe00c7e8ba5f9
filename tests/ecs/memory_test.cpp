#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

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

// Small arrays live in the C heap, large ones (1 MiB on) are mapped and keep
// their mapping when they shrink: every resize keeps the kept entries and
// zeroes the rest, also entries that held values before a shrink and pages
// released by it.
TEST(PlainArrayTest, ResizeKeepsEntriesAndZeroesTheRest) {
  constexpr std::size_t kLarge = (std::size_t{1} << 20) / sizeof(std::uint32_t);
  struct Case {
    const char* name;
    std::size_t from, to, keep;
  };
  const Case cases[] = {
      {"small grows", 512, 1024, 512},
      {"small grows large", 1024, 2 * kLarge, 1024},
      {"large grows", 2 * kLarge, 4 * kLarge, 2 * kLarge},
      {"large shrinks", 4 * kLarge, 2 * kLarge, kLarge / 2 + 3},
      {"large shrinks small", 2 * kLarge, 1024, 100},
      {"large keeps fewer", 2 * kLarge, 2 * kLarge, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto array = AllocateZeroed<std::uint32_t>(c.from);
    ExpectKeptThenZero(array, 0, c.from);
    for (std::size_t i = 0; i < c.from; ++i) array[i] = static_cast<std::uint32_t>(i + 1);
    ReallocZeroed(array, c.to, c.keep);
    ExpectKeptThenZero(array, c.keep, c.to);
    // Growing back shows no stale entry either.
    ReallocZeroed(array, c.from, c.keep);
    ExpectKeptThenZero(array, c.keep, c.from);
  }
}

// From half full on, each insertion zeroes a share of the next block, so the
// doubling writes at most one share of fresh bytes; a next size that is
// mapped grows by remapping and readies nothing. Every entry is kept and
// every new one reads zero.
TEST(PlainArrayTest, TheNodeTableMakesItsNextBlockOverTheInsertionsBeforeTheDoubling) {
  detail::PodVector<std::uint64_t> nodes;
  std::size_t readied_doublings = 0;
  while (nodes.capacity() < (std::size_t{1} << 20) / sizeof(std::uint64_t)) {
    const std::size_t capacity = nodes.capacity();
    const std::size_t bytes = 2 * capacity * sizeof(std::uint64_t);
    const std::size_t share = bytes / std::max<std::size_t>(capacity / 2, 1) + 1;
    const bool readies = capacity >= decltype(nodes)::kReadyAheadFrom && bytes < (std::size_t{1} << 20);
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
      EXPECT_GE(made + share, bytes) << capacity;  // the doubling writes one share at most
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
}

}  // namespace
}  // namespace kelpie::engine::ecs
