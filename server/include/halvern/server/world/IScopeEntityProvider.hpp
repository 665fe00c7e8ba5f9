#pragma once
// Where saved scopes come from: the world, an area or a cell scope entity
// restored into the store with what was saved with it, or none (then nothing
// of that scope was left in the store and the caller seeds a new one). The
// save module supplies the real one; NoScopeEntityProvider has nothing.
// Loop thread only.
#include <optional>
#include <vector>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server {

class IScopeEntityProvider {
 public:
  virtual ~IScopeEntityProvider() = default;
  virtual std::optional<kelpie::engine::ecs::Entity> GetWorld() = 0;
  virtual std::optional<kelpie::engine::ecs::Entity> GetArea(const api::AreaId& area) = 0;
  virtual std::optional<kelpie::engine::ecs::Entity> GetCell(const api::FullCellId& cell) = 0;
  // The areas and cells that have a save, in the provider's order.
  virtual std::vector<api::AreaId> SavedAreas() = 0;
  virtual std::vector<api::FullCellId> SavedCells() = 0;
  // Whether a scope entity it restored keeps state of its own: saved data
  // a new scope lacks (what lies in it is not asked). True when it cannot tell.
  virtual bool HasOwnState(const kelpie::engine::ecs::Entity&) { return true; }
};

class NoScopeEntityProvider final : public IScopeEntityProvider {
 public:
  std::optional<kelpie::engine::ecs::Entity> GetWorld() override { return std::nullopt; }
  std::optional<kelpie::engine::ecs::Entity> GetArea(const api::AreaId&) override { return std::nullopt; }
  std::optional<kelpie::engine::ecs::Entity> GetCell(const api::FullCellId&) override { return std::nullopt; }
  std::vector<api::AreaId> SavedAreas() override { return {}; }
  std::vector<api::FullCellId> SavedCells() override { return {}; }
};

}  // namespace halvern::relay::server
