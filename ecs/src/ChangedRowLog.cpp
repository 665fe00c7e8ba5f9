/*
 * Records a changed row in a bit set, along with the count and range of held rows.
 */
#include "kelpie/ecs/ChangedRowLog.hpp"

namespace kelpie::engine::ecs {

// Row 70 is bit 6 of word 1, and a capacity of 100 needs 2 words.
void ChangedRowNotes::HoldNew(int row, int capacity) {
  const std::size_t word = static_cast<std::size_t>(row) >> 6;
  const std::uint64_t bit = std::uint64_t{1} << (row & 63);
  std::lock_guard lock(held_mutex);
  HeldBits& bits = HeldWords((static_cast<std::size_t>(capacity) + 63) >> 6);
  // Checked under the lock, so two threads bringing the same row count it once.
  if (bits.bits[word].load(std::memory_order_relaxed) & bit) return;
  bits.bits[word].fetch_or(bit, std::memory_order_relaxed);
  const int count = held_count.load(std::memory_order_relaxed);
  held_first = count == 0 ? row : std::min(held_first, row);
  held_last = std::max(held_last, row);
  held_count.store(count + 1, std::memory_order_relaxed);
}

}  // namespace kelpie::engine::ecs
