#pragma once
// One finished save of one slot: the slot and the bytes of metadata.json and
// content.json. Immutable once made and handed around by shared pointer, so
// the loop thread and the save worker share it without a lock; the save
// manager tells snapshots apart by identity (the pointer).
#include <cstdint>
#include <memory>
#include <vector>

#include "halvern/save/SaveSlot.hpp"

namespace halvern::relay::server::save {

struct SaveSnapshot {
  SaveSlot Slot;
  std::vector<std::uint8_t> Metadata;
  std::vector<std::uint8_t> Content;
  // The entities in Content, for the line logged once the file is written.
  std::int32_t Entities = 0;
};

using SaveSnapshotPtr = std::shared_ptr<const SaveSnapshot>;

inline SaveSnapshotPtr MakeSaveSnapshot(const SaveSlot& slot, std::vector<std::uint8_t> metadata,
                                        std::vector<std::uint8_t> content, std::int32_t entities = 0) {
  return std::make_shared<const SaveSnapshot>(
      SaveSnapshot{slot, std::move(metadata), std::move(content), entities});
}

}  // namespace halvern::relay::server::save
