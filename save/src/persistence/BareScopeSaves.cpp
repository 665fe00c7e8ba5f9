#include "halvern/save/persistence/BareScopeSaves.hpp"

#include "halvern/save/SaveSlot.hpp"

namespace halvern::relay::server::save::persistence {

bool BareScopeSaves::LeavesOut(const SavePartition& partition, std::span<const EntityToSave> entities,
                               bool required) {
  const bool made = partition.Layer == SaveLayer::Cell   ? state_.IsMadeByAPlayer(partition.FullCell())
                    : partition.Layer == SaveLayer::Area ? state_.IsMadeByAPlayer(partition.Area)
                                                         : false;
  if (!made) return false;
  if (required || !scopes_.IsBare(entities)) {
    written_.insert(partition);
    return false;
  }
  // Its slot from when it held something must not bring that back.
  if (written_.erase(partition) > 0)
    manager_.EnqueueJob(DeleteSlotJob{SaveSlot::ForWorldPartition(partition)});
  return true;
}

}  // namespace halvern::relay::server::save::persistence
