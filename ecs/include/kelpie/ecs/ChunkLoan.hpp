#pragma once
// The columns of one archetype lent to a writer outside the store for one
// chunk (a mod's chunk query): their addresses are good while the chunk's
// callback runs and to the end of that update. When the loan ends, however
// the callback ended, each heap that notes its changed rows reads every row
// to the end of the update (StructHeap<>::ChunkReturned), so what the writer
// changed goes out with the server's own writes. Costs that heap's sender
// one read of the column per look for two looks; nothing for other heaps.
// Threads: the lender's; the heaps' notes are atomics.
#include <span>

#include "kelpie/ecs/Archetype.hpp"

namespace kelpie::engine::ecs {

class ChunkLoan {
 public:
  // The archetype's heaps of `struct_indexes` (those it has) are lent.
  ChunkLoan(const Archetype& archetype, std::span<const int> struct_indexes) noexcept
      : archetype_(archetype), struct_indexes_(struct_indexes) {}
  ~ChunkLoan() {
    for (const int index : struct_indexes_)
      if (StructHeap<>* heap = archetype_.Heap(index)) heap->ChunkReturned();
  }
  ChunkLoan(const ChunkLoan&) = delete;
  ChunkLoan& operator=(const ChunkLoan&) = delete;

 private:
  const Archetype& archetype_;
  std::span<const int> struct_indexes_;
};

}  // namespace kelpie::engine::ecs
