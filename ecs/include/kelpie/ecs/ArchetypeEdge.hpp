#pragma once
// One step from an archetype to the archetype with, or without, one more
// component: the target and the columns a move along it copies (those both
// have; the caller writes the one added), built on the step's first use so
// that adding or removing one component looks nothing up, hashes nothing and
// allocates nothing. Kept in the source archetype and used
// under the store's lock like every store change (EntityStore.hpp). Heaps live
// as long as the store, so the pointers stay valid; their arrays are read at
// each move because resizing replaces them.
#include <cstdint>
#include <vector>

#include "kelpie/ecs/Fwd.hpp"
#include "kelpie/ecs/Schema.hpp"

namespace kelpie::engine::ecs {

struct ArchetypeEdge {
  struct Column {
    StructHeap<>* from;
    StructHeap<>* to;
    std::uint32_t plain_size;  // byte copy of this size; 0: the heap copies
  };
  Archetype* target = nullptr;  // null until the step is first taken
  std::vector<Column> copies;
};

}  // namespace kelpie::engine::ecs
