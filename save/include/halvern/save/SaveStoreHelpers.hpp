#pragma once
// Reading a slot's file back into a snapshot, and listing the store's slots
// with the ones still pending in the save manager. No state, no locks: the
// caller holds the slot's lock around Read.
#include <span>
#include <vector>

#include "halvern/save/ISaveStore.hpp"
#include "halvern/save/SaveSnapshot.hpp"

namespace halvern::relay::server::save {

struct SaveStoreHelpers {
  // The snapshot in the slot's primary or backup file; null when there is no
  // such file. A file that is no valid archive throws InvalidDataException.
  static SaveSnapshotPtr Read(const ISaveStore& store, SaveSource source, const SaveSlot& slot);
  // The store's slots in its order, then the pending slots it does not list.
  static std::vector<SaveSlot> List(const ISaveStore& store, std::span<const SaveSlot> pending);
};

}  // namespace halvern::relay::server::save
