/*
 * Gathers the entities of a store that pass a filter and carry MetadataComponent, as runs of
 * consecutive rows, with each entity's serialized net id in two parallel arrays. Find refills
 * everything through Add, and AnyHas then answers from the archetypes that Find matched. The runs
 * hold archetype pointers and row numbers, so they describe the store as it was under Find's read
 * lock.
 */
#include "halvern/replication/SnapshotEntities.hpp"

#include <cstring>
#include <optional>

#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "kelpie/ecs/Query.hpp"

namespace halvern::api::multiplayer {

namespace ecs = kelpie::engine::ecs;

void SnapshotEntities::Clear() noexcept {
  runs_.clear();
  archetypes_.clear();
  net_ids_.clear();
  net_id_lengths_.clear();
}

void SnapshotEntities::Find(ecs::EntityStore& store, const ecs::QueryFilter& filter) {
  Clear();
  auto guard = ecs::ReaderWriterLockMgr::Read(store.GetStoreLock());
  const std::vector<int>* condition_ids = nullptr;
  // Declared out here because condition_ids may point into it until the loop below ends.
  std::optional<ecs::SharedConditionMatches> own;
  if (filter.Conditions().Count() > 0) {
    ecs::SharedConditionMatches* shared = ecs::SharedConditionMatches::For(&filter);
    if (shared == nullptr) shared = &own.emplace(filter);
    condition_ids = &shared->Ids(store);
  }
  const int metadata = ecs::StructInfo<MetadataComponent>::Index();
  const auto all = store.Archetypes();
  // Verdict per archetype index: -1 undecided, 0 no, 1 yes, so the filter is tested once per
  // archetype however many ids share it.
  match_.assign(all.size(), -1);
  auto matches = [&](ecs::Archetype& archetype) {
    std::int8_t& match = match_[static_cast<std::size_t>(archetype.ArchetypeIndex())];
    if (match < 0) {
      match = archetype.Heap(metadata) != nullptr && filter.IsMatch(archetype) ? 1 : 0;
      if (match == 1) archetypes_.push_back(&archetype);
    }
    return match == 1;
  };
  if (condition_ids != nullptr) {
    for (const int id : *condition_ids) {
      const ecs::EntityNode& node = store.GetNode(id);
      if (node.archetype == nullptr || !matches(*node.archetype)) continue;
      Add(node.archetype, node.comp_index);
    }
  } else {
    for (const auto& archetype : all) {
      // Empty archetypes are skipped before matching, which keeps them out of archetypes_ and so
      // out of AnyHas.
      if (archetype->EntityCount() == 0 || !matches(*archetype)) continue;
      for (int row = 0; row < archetype->EntityCount(); ++row) Add(archetype.get(), row);
    }
  }
}

void SnapshotEntities::Add(ecs::Archetype* archetype, int row) {
  const int index = static_cast<int>(net_ids_.size());
  // Rows 4, 5, 7 of one archetype, added first, give runs (row 4, length 2, index 0) and (row 7,
  // length 1, index 2).
  if (!runs_.empty() && runs_.back().archetype == archetype && runs_.back().row + runs_.back().length == row)
    ++runs_.back().length;
  else
    runs_.push_back(Run{archetype, row, 1, index});
  net_id_.Reset();
  archetype->TypedHeap<MetadataComponent>()->Components()[row].NetId().Serialize(net_id_);
  // One fixed-size copy (the writer's room is larger), the bytes past the form cleared.
  const int length = net_id_.Length();
  std::uint64_t form = 0;
  std::memcpy(&form, net_id_.Data(), sizeof form);
  // Length 3 gives the mask 0xFFFFFF. A full form skips this, since shifting a 64-bit value by 64
  // is undefined.
  if (length < kNetIdRoom) form &= (std::uint64_t{1} << (8 * length)) - 1;
  net_ids_.push_back(form);
  net_id_lengths_.push_back(static_cast<std::uint8_t>(length));
}

bool SnapshotEntities::AnyHas(int struct_index) const noexcept {
  for (const ecs::Archetype* archetype : archetypes_)
    if (archetype->Heap(struct_index) != nullptr) return true;
  return false;
}

}  // namespace halvern::api::multiplayer
