/*
 * Shared steps for save stores: reading a slot's file and unpacking its archive into a snapshot,
 * and listing stored slots together with pending ones.
 */
#include "halvern/save/SaveStoreHelpers.hpp"

#include <unordered_set>

#include "halvern/save/SaveArchive.hpp"

namespace halvern::relay::server::save {

SaveSnapshotPtr SaveStoreHelpers::Read(const ISaveStore& store, SaveSource source, const SaveSlot& slot) {
  auto bytes = store.ReadFile(source, slot);
  if (!bytes) return nullptr;
  auto entries = SaveArchive::Read(*bytes);
  return MakeSaveSnapshot(slot, std::move(entries.Metadata), std::move(entries.Content));
}

std::vector<SaveSlot> SaveStoreHelpers::List(const ISaveStore& store, std::span<const SaveSlot> pending) {
  auto slots = store.List();
  std::unordered_set<SaveSlot> listed(slots.begin(), slots.end());
  for (const auto& slot : pending)
    if (listed.insert(slot).second) slots.push_back(slot);
  return slots;
}

}  // namespace halvern::relay::server::save
