#include "halvern/save/ScopePartitionResolver.hpp"

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"

namespace halvern::relay::server::save {

namespace mp = api::multiplayer;
using api::saves::SaveLayer;
using api::saves::SaveLayerComponent;
using kelpie::engine::ecs::Entity;

namespace {
void Fail(const Entity& entity, SaveDiagnosticCode code, SaveDiagnosticCollector* diagnostics) {
  if (!diagnostics) return;
  SaveDiagnostic d;
  d.Phase = SaveDiagnosticPhase::Write;
  d.Code = code;
  if (entity.HasComponent<api::PersistentIdComponent>())
    d.PersistentId = entity.GetComponent<api::PersistentIdComponent>().Id;
  d.RuntimeEntityId = entity.Id();
  diagnostics->Record(std::move(d));
}
}  // namespace

std::optional<SavePartition> ScopePartitionResolver::Resolve(const Entity& entity,
                                                             SaveDiagnosticCollector* diagnostics) const {
  if (!entity.HasComponent<SaveLayerComponent>()) return std::nullopt;
  const SaveLayer layer = entity.GetComponent<SaveLayerComponent>().Layer;
  switch (layer) {
    case SaveLayer::Global:
      return SavePartition::Global();
    case SaveLayer::Player:
      if (entity.HasComponent<mp::PlayerSaveStateComponent>()) {
        const api::PlayerId player = entity.GetComponent<mp::PlayerSaveStateComponent>().Player();
        if (player.Value() != 0) return SavePartition::ForPlayer(player);
      }
      Fail(entity, SaveDiagnosticCode::MissingPlayerOwner, diagnostics);
      return std::nullopt;
    case SaveLayer::Area:
      if (auto area = AreaOf(entity)) {
        SavePartition p;
        p.Layer = SaveLayer::Area;
        p.Area = *area;
        return p;
      }
      break;
    case SaveLayer::Cell:
      if (auto cell = CellOf(entity)) {
        SavePartition p;
        p.Layer = SaveLayer::Cell;
        p.Area = cell->Area();
        p.Cell = cell->Cell();
        return p;
      }
      break;
  }
  Fail(entity, SaveDiagnosticCode::NoScopeForLayer, diagnostics);
  return std::nullopt;
}

std::optional<Entity> ScopePartitionResolver::ScopeOf(const Entity& entity) {
  if (!entity.HasComponent<mp::InScopeComponent>()) return std::nullopt;
  const Entity scope = entity.GetComponent<mp::InScopeComponent>().Scope;
  if (scope.IsNull()) return std::nullopt;
  return scope;
}

std::optional<api::AreaId> ScopePartitionResolver::AreaOf(const Entity& entity) {
  if (entity.HasComponent<mp::AreaScopeComponent>())
    return entity.GetComponent<mp::AreaScopeComponent>().Area();
  const std::optional<Entity> scope = ScopeOf(entity);
  if (!scope) return std::nullopt;
  if (scope->HasComponent<mp::AreaScopeComponent>())
    return scope->GetComponent<mp::AreaScopeComponent>().Area();
  if (scope->HasComponent<mp::InParentAreaScopeComponent>()) {
    const Entity area = scope->GetComponent<mp::InParentAreaScopeComponent>().Area;
    if (!area.IsNull() && area.HasComponent<mp::AreaScopeComponent>())
      return area.GetComponent<mp::AreaScopeComponent>().Area();
  }
  return std::nullopt;
}

std::optional<api::FullCellId> ScopePartitionResolver::CellOf(const Entity& entity) {
  if (entity.HasComponent<mp::CellScopeComponent>())
    return entity.GetComponent<mp::CellScopeComponent>().Cell();
  const std::optional<Entity> scope = ScopeOf(entity);
  if (scope && scope->HasComponent<mp::CellScopeComponent>())
    return scope->GetComponent<mp::CellScopeComponent>().Cell();
  return std::nullopt;
}

bool IsReferable(const SavePartition& from, const SavePartition& target) {
  if (target.Layer == SaveLayer::Global) return true;
  if (target == from) return true;
  return from.Layer == SaveLayer::Cell && target.Layer == SaveLayer::Area && target.Player.Value() == 0 &&
         target.Area == from.Area && target.Cell == api::CellId{};
}

}  // namespace halvern::relay::server::save
