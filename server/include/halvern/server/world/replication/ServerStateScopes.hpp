#pragma once
// Server replication's view of ServerState: its lists, entries and
// interned-string flush, and its events passed on as they are raised (loop
// thread). Subscribes at construction, unsubscribes at destruction. The
// entry changes are counted from the state's area and cell created and
// deleted events, raised with each change of its tables.
#include <vector>

#include "halvern/server/world/ServerState.hpp"
#include "halvern/server/world/replication/ReplicationScopes.hpp"

namespace halvern::relay::server::replication {

class ServerStateScopes final : public IReplicationScopes {
 public:
  explicit ServerStateScopes(ServerState& state);
  ~ServerStateScopes() override;
  ServerStateScopes(const ServerStateScopes&) = delete;
  ServerStateScopes& operator=(const ServerStateScopes&) = delete;

  const std::vector<PlayerId>& ConnectedPlayers() const override { return state_.ConnectedPlayers(); }
  std::optional<Entity> PlayerScope(PlayerId player) const override;
  const std::vector<AreaId>& AreaIds() const override { return state_.AreaIds(); }
  std::optional<ScopeMembers> Area(const AreaId& area) const override;
  const std::vector<FullCellId>& CellIds() const override { return state_.CellIds(); }
  std::optional<ScopeMembers> Cell(const FullCellId& cell) const override;
  std::uint64_t EntryChanges() const override { return entry_changes_; }
  void FlushInternedStrings() override { state_.FlushInternedStrings(); }

 private:
  ServerState& state_;
  EventToken connected_, disconnected_, joined_, left_, activated_, deactivated_, master_;
  EventToken area_created_, area_deleted_, cell_created_, cell_deleted_;
  std::uint64_t entry_changes_ = 0;
};

}  // namespace halvern::relay::server::replication
