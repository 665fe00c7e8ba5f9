/*
 * Holds the connected players and the areas and cells with their scope entities, for the code that
 * routes messages. Adding or removing an area or cell moves a change count, by which lists built
 * from the table can be seen to be out of date.
 */
#include "halvern/server/world/replication/ReplicationScopes.hpp"

#include <algorithm>

namespace halvern::relay::server::replication {

bool IReplicationScopes::IsConnected(PlayerId player) const {
  const auto& players = ConnectedPlayers();
  return std::find(players.begin(), players.end(), player) != players.end();
}

std::optional<Entity> ScopeTable::PlayerScope(PlayerId player) const {
  auto it = player_scopes_.find(player);
  if (it == player_scopes_.end()) return std::nullopt;
  return it->second;
}

std::optional<ScopeMembers> ScopeTable::Area(const AreaId& area) const {
  auto it = areas_.find(area);
  if (it == areas_.end()) return std::nullopt;
  // The player list is not copied: the pointer leads into the entry and ends with RemoveArea.
  return ScopeMembers{it->second.entity, &it->second.players};
}

std::optional<ScopeMembers> ScopeTable::Cell(const FullCellId& cell) const {
  auto it = cells_.find(cell);
  if (it == cells_.end()) return std::nullopt;
  return ScopeMembers{it->second.entity, &it->second.players};
}

void ScopeTable::Connect(PlayerId player, Entity scope) {
  // Connecting again only replaces the scope; a second listing would make the player a recipient
  // twice.
  if (!IsConnected(player)) connected_.push_back(player);
  player_scopes_[player] = scope;
}

void ScopeTable::Disconnect(PlayerId player) {
  std::erase(connected_, player);
  player_scopes_.erase(player);
}

void ScopeTable::AddArea(const AreaId& area, Entity scope) {
  if (!areas_.contains(area)) area_ids_.push_back(area);
  // An area already there keeps its players and only changes its entity.
  areas_[area].entity = scope;
  ++entry_changes_;
}

void ScopeTable::AddCell(const FullCellId& cell, Entity scope) {
  if (!cells_.contains(cell)) cell_ids_.push_back(cell);
  cells_[cell].entity = scope;
  ++entry_changes_;
}

void ScopeTable::RemoveArea(const AreaId& area) {
  std::erase(area_ids_, area);
  areas_.erase(area);
  ++entry_changes_;
}

void ScopeTable::RemoveCell(const FullCellId& cell) {
  std::erase(cell_ids_, cell);
  cells_.erase(cell);
  ++entry_changes_;
}

}  // namespace halvern::relay::server::replication
