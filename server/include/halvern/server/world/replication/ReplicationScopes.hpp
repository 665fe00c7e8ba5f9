#pragma once
// What server replication reads of the running world: the connected players
// with their player scope entities, the areas and cells with their scope
// entities and players, interned-string flushing, and the arrivals and
// departures the snapshot and ownership systems follow. Loop thread only:
// the world state changes its lists and raises these events there. The world
// state provides it; ScopeTable is a plain implementation for tests and for a
// world that keeps its lists elsewhere.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/native/Event.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::replication {

using api::AreaId;
using api::FullCellId;
using api::PlayerId;
using kelpie::engine::ecs::Entity;

// One area or cell: its scope entity and its players in joining order.
struct ScopeMembers {
  Entity ScopeEntity;
  const std::vector<PlayerId>* Players = nullptr;
};

class IReplicationScopes {
 public:
  virtual ~IReplicationScopes() = default;
  virtual const std::vector<PlayerId>& ConnectedPlayers() const = 0;
  virtual std::optional<Entity> PlayerScope(PlayerId player) const = 0;
  virtual const std::vector<AreaId>& AreaIds() const = 0;
  virtual std::optional<ScopeMembers> Area(const AreaId& area) const = 0;
  virtual const std::vector<FullCellId>& CellIds() const = 0;
  virtual std::optional<ScopeMembers> Cell(const FullCellId& cell) const = 0;
  // Counts the area and cell entries added, replaced or removed: what a
  // reader derived from the entries' scope entities holds while it is unchanged.
  virtual std::uint64_t EntryChanges() const = 0;
  // New interned strings go to every player before a packet that may use them.
  virtual void FlushInternedStrings() = 0;

  bool IsConnected(PlayerId player) const;

  // Raised by the world state on the loop thread. Joined and activated come
  // after the player was added to the scope's players, left and deactivated
  // before it is removed.
  Event<PlayerId, Entity> OnPlayerConnected;     // the player scope entity
  Event<PlayerId, Entity> OnPlayerDisconnected;  // likewise
  Event<PlayerId, const AreaId&> OnPlayerJoinedArea;
  Event<PlayerId, const AreaId&> OnPlayerLeftArea;
  Event<PlayerId, const FullCellId&> OnPlayerActivatedCell;
  Event<PlayerId, const FullCellId&> OnPlayerDeactivatedCell;
  Event<const FullCellId&, PlayerId> OnCellMasterChanged;
};

// Lists filled by their owner.
class ScopeTable final : public IReplicationScopes {
 public:
  const std::vector<PlayerId>& ConnectedPlayers() const override { return connected_; }
  std::optional<Entity> PlayerScope(PlayerId player) const override;
  const std::vector<AreaId>& AreaIds() const override { return area_ids_; }
  std::optional<ScopeMembers> Area(const AreaId& area) const override;
  const std::vector<FullCellId>& CellIds() const override { return cell_ids_; }
  std::optional<ScopeMembers> Cell(const FullCellId& cell) const override;
  std::uint64_t EntryChanges() const override { return entry_changes_; }
  void FlushInternedStrings() override { ++flushes_; }

  void Connect(PlayerId player, Entity scope);
  void Disconnect(PlayerId player);
  void AddArea(const AreaId& area, Entity scope);
  void AddCell(const FullCellId& cell, Entity scope);
  void RemoveArea(const AreaId& area);
  void RemoveCell(const FullCellId& cell);
  std::vector<PlayerId>& AreaPlayers(const AreaId& area) { return areas_.at(area).players; }
  std::vector<PlayerId>& CellPlayers(const FullCellId& cell) { return cells_.at(cell).players; }
  int Flushes() const noexcept { return flushes_; }

 private:
  struct Scope {
    Entity entity;
    std::vector<PlayerId> players;
  };
  std::vector<PlayerId> connected_;
  std::unordered_map<PlayerId, Entity> player_scopes_;
  std::vector<AreaId> area_ids_;
  std::unordered_map<AreaId, Scope> areas_;
  std::vector<FullCellId> cell_ids_;
  std::unordered_map<FullCellId, Scope> cells_;
  int flushes_ = 0;
  std::uint64_t entry_changes_ = 0;
};

}  // namespace halvern::relay::server::replication
