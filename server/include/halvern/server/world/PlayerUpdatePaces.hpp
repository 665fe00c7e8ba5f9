#pragma once
// What each player's messages made the world do in the current update of
// the loop: the cells its cell work handled, the scopes its work made or
// released, and the updates its last
// leave holds before its disconnect may run (the leave's orphans are taken
// in first). Work over a share waits for a later update. The scope changes
// of all players together (and the world's own) also share one budget per
// update, so the worst update does not grow with the number of players
// making scopes; so do the cells of all players' cell work. Loop thread
// only, no locks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "halvern/api/PlayerId.hpp"
#include "halvern/server/loop/UpdateBudget.hpp"

namespace halvern::relay::server {

using api::PlayerId;

class PlayerUpdatePaces {
 public:
  // One player's budgets; reached through the table's members.
  struct Pace {
    UpdateBudget cells;
    UpdateBudget scopes;     // areas and cells made or released
    UpdateBudget departure;  // its last leave's updates, which its disconnect waits out
  };

  PlayerUpdatePaces(std::int32_t cells_per_update, std::int32_t scope_changes_per_update,
                    std::int32_t scope_changes_per_update_for_all, std::int32_t cells_per_update_for_all)
      : cells_per_update_(cells_per_update),
        scope_changes_per_update_(scope_changes_per_update),
        scope_changes_per_update_for_all_(scope_changes_per_update_for_all),
        cells_per_update_for_all_(cells_per_update_for_all) {}

  // Made on first use; a reference stays valid until the player is forgotten.
  Pace& Of(PlayerId player) { return paces_[player]; }

  // Whether the player's work may make or release a scope in `update`: its
  // own share and the world's have room.
  bool MayChangeScope(Pace& pace, std::uint64_t update) {
    return pace.scopes.HasRoom(update, scope_changes_per_update_) && WorldMayChangeScope(update);
  }
  bool WorldMayChangeScope(std::uint64_t update) {
    return world_scopes_.HasRoom(update, scope_changes_per_update_for_all_);
  }
  // A scope made or released: the world's share, and the share of the
  // player whose work it was (none: the server's own, a queued release).
  void SpendScopeChange(Pace* pace, std::uint64_t update) {
    world_scopes_.Spend(update);
    if (pace != nullptr) pace->scopes.Spend(update);
  }
  // Whether the player may join an area in `update`. The join makes the
  // player's own entities here (and maybe the area), and its snapshot goes
  // out in the next update, which writes them whole and announces them to
  // the area: each is an update's worth of scope work. So the join ends its
  // update's share of the world (what would come after it waits) and takes
  // the whole share of the next one (JoinWeight()), which sends that one
  // snapshot and makes or releases no scope beside it.
  bool MayJoin(Pace& pace, std::uint64_t update) {
    return MayChangeScope(pace, update) && WorldMayJoin(update);
  }
  bool WorldMayJoin(std::uint64_t update) {
    return WorldMayChangeScope(update) &&
           world_scopes_.NextRoom(update, scope_changes_per_update_for_all_) >= JoinWeight();
  }
  // A join made in `update`: the rest of the world's share there, and its
  // snapshot's weight in the next update (which leaves no room for the
  // player's own changes either).
  void SpendJoin(std::uint64_t update) {
    if (update != 0)
      world_scopes_.Spend(update, world_scopes_.Room(update, scope_changes_per_update_for_all_));
    world_scopes_.SpendNext(update, JoinWeight());
  }
  std::int32_t JoinWeight() const noexcept { return std::max(1, scope_changes_per_update_for_all_); }
  // Whether its cell work may name or drop one more cell (which may make or
  // release a scope) in `update`: its own share and the world's have room.
  bool MayHandleCell(Pace& pace, std::uint64_t update) {
    return pace.cells.HasRoom(update, cells_per_update_) &&
           world_cells_.HasRoom(update, cells_per_update_for_all_) && MayChangeScope(pace, update);
  }
  // Whether the world's shares let any player's cell work go on in `update`.
  bool WorldMayHandleCell(std::uint64_t update) {
    return world_cells_.HasRoom(update, cells_per_update_for_all_) && WorldMayChangeScope(update);
  }
  void SpendCell(Pace& pace, std::uint64_t update) {
    pace.cells.Spend(update);
    world_cells_.Spend(update);
  }
  // Its leave holds its own update and the next; its disconnect waits them out.
  void HoldDeparture(Pace& pace, std::uint64_t update) { pace.departure.SpendOwing(update, 2, 1); }
  bool MayDepart(Pace& pace, std::uint64_t update) { return pace.departure.HasRoom(update, 1); }

  void Forget(PlayerId player) { paces_.erase(player); }
  std::size_t Size() const noexcept { return paces_.size(); }

 private:
  const std::int32_t cells_per_update_;
  const std::int32_t scope_changes_per_update_;
  const std::int32_t scope_changes_per_update_for_all_;
  const std::int32_t cells_per_update_for_all_;
  std::unordered_map<PlayerId, Pace> paces_;
  UpdateBudget world_scopes_;
  UpdateBudget world_cells_;
};

}  // namespace halvern::relay::server
