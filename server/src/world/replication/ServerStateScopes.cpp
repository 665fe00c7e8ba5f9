/*
 * Presents the players, areas and cells of a ServerState as replication scopes. Its events are
 * raised again as this object's own, while creations and deletions of areas and cells are merely
 * counted. The lookups go to the state on each call and store nothing here, so they show its
 * present entries.
 */
#include "halvern/server/world/replication/ServerStateScopes.hpp"

namespace halvern::relay::server::replication {

ServerStateScopes::ServerStateScopes(ServerState& state) : state_(state) {
  connected_ =
      state_.OnPlayerConnected.Add([this](PlayerId p, const Entity& e) { OnPlayerConnected.Raise(p, e); });
  // The reason for the disconnect is dropped here, as this object's event carries only the player
  // and the entity.
  disconnected_ = state_.OnPlayerDisconnected.Add(
      [this](PlayerId p, const Entity& e, transport::DisconnectReason) { OnPlayerDisconnected.Raise(p, e); });
  joined_ =
      state_.OnPlayerJoinedArea.Add([this](PlayerId p, const AreaId& a) { OnPlayerJoinedArea.Raise(p, a); });
  left_ = state_.OnPlayerLeftArea.Add([this](PlayerId p, const AreaId& a) { OnPlayerLeftArea.Raise(p, a); });
  activated_ = state_.OnPlayerActivatedCell.Add(
      [this](PlayerId p, const FullCellId& c) { OnPlayerActivatedCell.Raise(p, c); });
  deactivated_ = state_.OnPlayerDeactivatedCell.Add(
      [this](PlayerId p, const FullCellId& c) { OnPlayerDeactivatedCell.Raise(p, c); });
  master_ = state_.OnCellMasterChanged.Add(
      [this](const FullCellId& c, PlayerId m) { OnCellMasterChanged.Raise(c, m); });
  // One counter serves all four events and only goes up: an area created and then deleted moves it
  // by 2, not back to where it was. A changed value therefore means that entries came or went.
  area_created_ = state_.OnAreaCreated.Add([this](const AreaId&, const Entity&) { ++entry_changes_; });
  area_deleted_ = state_.OnAreaDeleted.Add([this](const AreaId&, const Entity&) { ++entry_changes_; });
  cell_created_ = state_.OnCellCreated.Add([this](const FullCellId&, const Entity&) { ++entry_changes_; });
  cell_deleted_ = state_.OnCellDeleted.Add([this](const FullCellId&, const Entity&) { ++entry_changes_; });
}

ServerStateScopes::~ServerStateScopes() {
  // The handlers capture this and must not outlive it.
  state_.OnCellDeleted.Remove(cell_deleted_);
  state_.OnCellCreated.Remove(cell_created_);
  state_.OnAreaDeleted.Remove(area_deleted_);
  state_.OnAreaCreated.Remove(area_created_);
  state_.OnCellMasterChanged.Remove(master_);
  state_.OnPlayerDeactivatedCell.Remove(deactivated_);
  state_.OnPlayerActivatedCell.Remove(activated_);
  state_.OnPlayerLeftArea.Remove(left_);
  state_.OnPlayerJoinedArea.Remove(joined_);
  state_.OnPlayerDisconnected.Remove(disconnected_);
  state_.OnPlayerConnected.Remove(connected_);
}

std::optional<Entity> ServerStateScopes::PlayerScope(PlayerId player) const {
  const ServerState::PlayerEntry* entry = state_.TryGetPlayerEntry(player);
  if (entry == nullptr) return std::nullopt;
  return entry->ScopeEntity;
}

std::optional<ScopeMembers> ServerStateScopes::Area(const AreaId& area) const {
  const ServerState::AreaEntry* entry = state_.TryGetAreaEntry(area);
  if (entry == nullptr) return std::nullopt;
  // The player list is a pointer into the state's entry, not a copy. It follows later changes and
  // must not be kept beyond the life of the entry.
  return ScopeMembers{entry->ScopeEntity, &entry->Players};
}

std::optional<ScopeMembers> ServerStateScopes::Cell(const FullCellId& cell) const {
  const ServerState::CellEntry* entry = state_.TryGetCellEntry(cell);
  if (entry == nullptr) return std::nullopt;
  return ScopeMembers{entry->ScopeEntity, &entry->Players};
}

}  // namespace halvern::relay::server::replication
