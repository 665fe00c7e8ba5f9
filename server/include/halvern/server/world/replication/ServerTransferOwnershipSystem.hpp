#pragma once
// Moves ownership when the players of a scope change. A player leaving an
// area (deactivating a cell) hands its entities there to the first other
// player, or to the server when none is left: those with
// KeepOwnerOnScopeLeaveTag stay its own, those without
// AllowOwnershipTransferOnScopeLeaveTag are deleted; the first player into
// an empty area (cell) takes the enter-transferable entities; a new cell
// master takes the cell's. Owners change at once in the handlers (raised by
// the world state on the loop thread); the update, first in "Receive",
// sends EcsChangeOwnership (9: new owner, then ids to the end) to the
// scope's players and the leaving player, and deletes the orphans, at most
// `deletions_per_update` per update in the order queued: a player leaving
// with thousands of entities never lands in one update. The update that
// takes a departure's orphans in, and the update after a join of a scope
// that holds entities (whose snapshot it sends), delete none, and the one
// after goes on (never two in a row): neither shares its update with the
// deletions. An orphan stays
// queued once however often its owner leaves again meanwhile (a reconnect);
// one that died before its turn is skipped. A queued orphan is marked
// unsaved in the world at once (no structural change, so a departure of
// thousands costs its update little), so no save taken meanwhile keeps it.
// Loop thread; the queues are guarded for producers on other threads.
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "halvern/api/Store.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/replication/NetworkId.hpp"
#include "halvern/server/world/replication/ReplicationScopes.hpp"
#include "halvern/server/world/replication/ReplicationSender.hpp"
#include "halvern/server/world/replication/ScopeQueries.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::relay::server::replication {

class ServerTransferOwnershipSystem final
    : public kelpie::engine::ecs::QuerySystem<api::multiplayer::MetadataComponent> {
 public:
  ServerTransferOwnershipSystem(IReplicationScopes& scopes, IReplicationSender& sender, api::Store& world,
                                logging::Logger logger,
                                std::int32_t deletions_per_update = std::numeric_limits<std::int32_t>::max());
  ~ServerTransferOwnershipSystem() override;

  void OnPlayerLeftArea(PlayerId player, const AreaId& area);
  void OnPlayerDeactivatedCell(PlayerId player, const FullCellId& cell);
  void OnPlayerJoinedArea(PlayerId player, const AreaId& area);
  void OnPlayerActivatedCell(PlayerId player, const FullCellId& cell);
  void OnCellMasterChanged(const FullCellId& cell, PlayerId master);

  // Orphans queued and not yet deleted.
  std::size_t PendingDeletions() const noexcept { return doomed_.size(); }

 protected:
  void OnUpdate() override;

 private:
  struct Transfer {
    std::vector<api::multiplayer::NetworkId> entities;
    bool cell = false;
    AreaId area;
    FullCellId full_cell;
    PlayerId new_owner;
    PlayerId leaving;
  };

  void Leave(PlayerId player, const std::optional<ScopeMembers>& entry, bool cell, const AreaId& area,
             const FullCellId& full_cell);
  void Enter(PlayerId player, const std::optional<ScopeMembers>& entry);
  void DeleteOrphans();

  IReplicationScopes& scopes_;
  IReplicationSender& sender_;
  api::Store& world_;
  logging::Logger logger_;
  ScopeQueries queries_;
  std::mutex mutex_;
  std::int32_t deletions_per_update_;
  std::vector<Entity> orphans_;  // queued by the handlers (guarded)
  std::vector<Entity> taken_orphans_;
  // Waiting for their update, in order (loop thread); each is marked unsaved
  // in the world while it waits, and only then.
  std::deque<Entity> doomed_;
  std::vector<Transfer> transfers_;
  std::vector<Transfer> taken_;
  std::vector<EventToken> tokens_;
  // A join of a scope with entities since the last update (loop thread),
  // and whether the last update gave way to one.
  bool joined_ = false;
  bool gave_way_ = false;
};

}  // namespace halvern::relay::server::replication
