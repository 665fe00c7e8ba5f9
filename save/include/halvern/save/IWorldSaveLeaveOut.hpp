#pragma once
// Which area and cell partitions a world save leaves out: the save asks once
// per such partition, every cell before any area, and writes every other
// one. An area with a cell that is written is written too (a cell slot is
// restored under its area's), and is asked with `required` set, so that
// the answer is only taken note of. Loop thread, inside SaveWorld.
#include <span>

#include "halvern/save/EntityToSave.hpp"
#include "halvern/save/SavePartition.hpp"

namespace halvern::relay::server::save {

class IWorldSaveLeaveOut {
 public:
  virtual ~IWorldSaveLeaveOut() = default;
  // `entities`: the partition's selection, in the walk's order.
  virtual bool LeavesOut(const SavePartition& partition, std::span<const EntityToSave> entities,
                         bool required) = 0;
};

}  // namespace halvern::relay::server::save
