#pragma once
// Which save partition (global, one player, one area, one cell) a savable
// entity belongs to: its SaveLayerComponent says the layer, its place in the
// scope tree (or its player) says which one. Stateless and read-only, so it
// may be called inside a store walk; loop thread only, like the store.
#include <optional>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/save/SaveDiagnostic.hpp"
#include "halvern/save/SavePartition.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::save {

class ISavePartitionResolver {
 public:
  virtual ~ISavePartitionResolver() = default;
  // None when the entity belongs to no partition; a failure is recorded in
  // `diagnostics` when one is given. The entity must be alive.
  virtual std::optional<SavePartition> Resolve(const kelpie::engine::ecs::Entity& entity,
                                               SaveDiagnosticCollector* diagnostics) const = 0;
};

class ScopePartitionResolver final : public ISavePartitionResolver {
 public:
  std::optional<SavePartition> Resolve(const kelpie::engine::ecs::Entity& entity,
                                       SaveDiagnosticCollector* diagnostics) const override;

  // The area the entity belongs to: its own area scope, its scope's, or the
  // parent area of the cell it lies in.
  static std::optional<api::AreaId> AreaOf(const kelpie::engine::ecs::Entity& entity);
  // Its own cell scope, or the cell scope it lies in.
  static std::optional<api::FullCellId> CellOf(const kelpie::engine::ecs::Entity& entity);
  // The live scope entity named by its InScopeComponent.
  static std::optional<kelpie::engine::ecs::Entity> ScopeOf(const kelpie::engine::ecs::Entity& entity);
};

// Both are live and equal in all four fields, or `target` is global, or
// `from` is a cell and `target` the partition of that cell's area: the
// partitions a saved reference may point into.
bool IsReferable(const SavePartition& from, const SavePartition& target);

}  // namespace halvern::relay::server::save
