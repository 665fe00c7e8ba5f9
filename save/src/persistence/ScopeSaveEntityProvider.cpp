/*
 * Restores the world, area and cell scopes from their save slots and lists which areas and cells
 * have one. Each getter loads a slot into the world store and returns the single entity with the
 * expected archetype, or none when there is nothing to restore. The world is treated more strictly
 * than the segments: a Global that is unreadable or malformed throws, while a bad area or cell is
 * given up so it can be seeded again.
 */
#include "halvern/save/persistence/ScopeSaveEntityProvider.hpp"

#include "halvern/native/Errors.hpp"
#include "halvern/save/factory/SavableEntityFactory.hpp"

namespace halvern::relay::server::save::persistence {

ScopeSaveEntityProvider::ScopeSaveEntityProvider(
    ISaveService& saves, ISaveManager& manager, api::Store& world,
    api::multiplayer::INetworkedEntityManager& entities, api::ArchetypeId world_archetype,
    api::ArchetypeId area_archetype, api::ArchetypeId cell_archetype,
    const jobs::SavableComponentJobRegistry* jobs, logging::Logger logger)
    : saves_(saves),
      manager_(manager),
      world_(world),
      entities_(entities),
      world_archetype_(world_archetype),
      area_archetype_(area_archetype),
      cell_archetype_(cell_archetype),
      logger_(std::move(logger)) {
  if (jobs != nullptr) bare_.emplace(*jobs);
}

// Without a job registry there is no way to tell, so the scope counts as having state of its own.
bool ScopeSaveEntityProvider::HasOwnState(const Entity& scope) { return !bare_ || !bare_->SavesAsNew(scope); }

std::optional<ScopeSaveEntityProvider::Entity> ScopeSaveEntityProvider::GetWorld() {
  const std::vector<SaveSlot> slots = manager_.ListSlots();
  bool has_global = false, has_segments = false;
  for (const auto& slot : slots) {
    has_global |= slot.Layer == SaveLayer::Global;
    has_segments |= slot.Layer == SaveLayer::Area || slot.Layer == SaveLayer::Cell;
  }
  // With no slots, or player slots alone, this is a new world and none is returned. An area or
  // cell slot without Global throws instead, since a fresh world would otherwise be started over
  // old segments.
  if (!has_global) {
    if (has_segments)
      throw InvalidOperationException(
          "World segments exist but Global is missing. Delete the world folder to start a new world.");
    return std::nullopt;
  }
  factory::SavableEntityFactory factory(world_, entities_);
  auto result =
      saves_.Load(factory, SaveSlot::Global(), SaveLoadOptions{std::nullopt, SavePartition::Global()});
  if (!result) throw InvalidOperationException("Global could not be read from any of its sources.");
  // An empty Global is valid: SaveSynchronizer writes that slot even when it has no entities to
  // put in it.
  if (result->Entities.empty()) return std::nullopt;
  auto world = GetScopeEntity(result->Entities, world_archetype_);
  if (!world) throw InvalidOperationException("Global does not hold exactly one World entity.");
  return world;
}

std::optional<ScopeSaveEntityProvider::Entity> ScopeSaveEntityProvider::GetArea(const api::AreaId& area) {
  return GetSegment(SaveSlot::ForArea(area), SavePartition::ForArea(area), area_archetype_);
}

std::optional<ScopeSaveEntityProvider::Entity> ScopeSaveEntityProvider::GetCell(const api::FullCellId& cell) {
  return GetSegment(SaveSlot::ForCell(cell), SavePartition::ForCell(cell), cell_archetype_);
}

std::optional<ScopeSaveEntityProvider::Entity> ScopeSaveEntityProvider::GetSegment(
    const SaveSlot& slot, const SavePartition& partition, api::ArchetypeId archetype) {
  factory::SavableEntityFactory factory(world_, entities_);
  auto result = saves_.Load(factory, slot, SaveLoadOptions{std::nullopt, partition});
  // A missing, unreadable or empty segment all give none, so the caller cannot tell them apart.
  if (!result || result->Entities.empty()) return std::nullopt;
  if (auto scope = GetScopeEntity(result->Entities, archetype)) return scope;
  logger_.Error("{Slot} does not hold exactly one scope entity; seeding it again.",
                logging::LogScalar{slot.ToString()});
  // Load has already put these entities in the world; left there, they would stand beside the
  // newly seeded scope.
  entities_.DeleteEntities(result->Entities, false);
  return std::nullopt;
}

// Reads the slot list without loading anything, so GetArea may still return none for an area
// listed here.
std::vector<api::AreaId> ScopeSaveEntityProvider::SavedAreas() {
  std::vector<api::AreaId> areas;
  for (const auto& slot : manager_.ListSlots())
    if (slot.Layer == SaveLayer::Area) areas.push_back(slot.Area);
  return areas;
}

std::vector<api::FullCellId> ScopeSaveEntityProvider::SavedCells() {
  std::vector<api::FullCellId> cells;
  for (const auto& slot : manager_.ListSlots())
    if (slot.Layer == SaveLayer::Cell) cells.emplace_back(slot.Area, slot.Cell);
  return cells;
}

std::optional<ScopeSaveEntityProvider::Entity> ScopeSaveEntityProvider::GetScopeEntity(
    std::span<const Entity> entities, api::ArchetypeId archetype) const {
  std::optional<Entity> found;
  for (const auto& entity : entities) {
    const auto recorded = world_.GetEntityArchetype(entity.Id());
    if (!recorded || !(*recorded == archetype)) continue;
    // A second match voids the first: one scope among other entities is returned, but two scopes
    // give none, just as zero do.
    if (found) return std::nullopt;
    found = entity;
  }
  return found;
}

}  // namespace halvern::relay::server::save::persistence
