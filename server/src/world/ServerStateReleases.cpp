// Which empty scopes a player's messages made are released and when: at
// once within its own paced work, else queued (ScopeReleaseQueue) and
// checked again when their turn comes.
#include <algorithm>

#include "ServerStateSupport.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server {

namespace {
namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
}  // namespace

using state_detail::HoldsNothing;
using state_detail::RaisedFlag;

void ServerState::ReleaseEmptyCells(const std::optional<AreaId>& area,
                                    const std::optional<native::Guid>& account) {
  // Only the account's list (or the area's): a departure visits what the
  // leaver made, not every cell of the world. Swept, not walked now: an
  // account's share is a thousand cells, and a look at each in the update
  // of its leave made that update milliseconds long.
  MakerTable<FullCellId>& makers = makers_.Cells();
  if (account) {
    // A look at all it made takes in any still to come at one of its areas.
    if (!area)
      std::erase_if(sweeps_, [&](const CellSweep& s) {
        if (s.account != account) return false;
        makers.EndSweep(s.id);
        return true;
      });
    sweeps_.push_back(CellSweep{makers.SweepOf(*account), account, area});
  } else if (area) {
    sweeps_.push_back(CellSweep{makers.SweepIn(*area), std::nullopt, std::nullopt});
  }
}

bool ServerState::RunSweeps(bool all) {
  // Within the cells one player's work may name or drop in an update, for
  // all sweeps together (the queued work may run more than once in an
  // update); a cell that is no longer empty, or was asked to be kept, is
  // passed over (as when the release runs).
  const std::uint64_t update = loop_.UpdateNumber();
  const std::int64_t room = all ? INT64_MAX : sweep_budget_.Room(update, std::max(1, shares_.CellsPerUpdate));
  std::int64_t visits = room;
  MakerTable<FullCellId>& makers = makers_.Cells();
  while (!sweeps_.empty() && visits > 0) {
    const CellSweep& sweep = sweeps_.front();
    const bool more = makers.ContinueSweep(sweep.id, visits, [&](const FullCellId& cell) {
      if (sweep.area && cell.Area() != *sweep.area) return;
      auto it = cells_.find(cell);
      if (it != cells_.end() && it->second.Players.empty() && IsReleasable(true, it->second.ScopeEntity))
        releases_.Queue(it->first, it->second.ScopeEntity);
    });
    if (more) break;  // this update's share is spent
    sweeps_.pop_front();
  }
  if (!all) sweep_budget_.Spend(update, static_cast<std::int32_t>(room - visits));
  return sweeps_.empty();
}

std::pair<int, int> ServerState::ReleaseBareRestored(
    std::span<const AreaId> areas, std::span<const FullCellId> cells,
    const std::function<bool(const ecs::Entity&)>& has_own_state) {
  // Nothing in it (no entity, for an area no cell left), nobody in it, not
  // asked to be kept, no state of its own: a new scope made when asked for
  // is the same. Cells first, so that an area of junk cells is bare after them.
  auto bare = [&](const auto& entry) {
    return entry.Players.empty() && HoldsNothing(entry.ScopeEntity) && !has_own_state(entry.ScopeEntity);
  };
  const RaisedFlag releasing(releasing_);
  auto release = [&](const auto& ids, const auto& table, const auto& remove) {
    int released = 0;
    for (const auto& id : ids) {
      auto it = table.find(id);
      if (it == table.end() || !bare(it->second)) continue;
      remove(id);
      ++released;
    }
    return released;
  };
  const int released_cells = release(cells, cells_, [&](const FullCellId& cell) { DeleteCell(cell); });
  const int released_areas = release(areas, areas_, [&](const AreaId& area) { DeleteArea(area); });
  return {released_areas, released_cells};
}

void ServerState::DeleteReleasedCell(const FullCellId& cell) {
  const RaisedFlag releasing(releasing_);
  DeleteCell(cell);
}

void ServerState::DeleteReleasedArea(const AreaId& area) {
  const RaisedFlag releasing(releasing_);
  DeleteArea(area);
}

void ServerState::ReleaseCell(const FullCellId& key, const ecs::Entity& scope) {
  if (cause_) {
    const FullCellId cell = key;  // the deletion takes the entry and its key
    DeleteReleasedCell(cell);
    return;
  }
  releases_.Queue(key, scope);
}

void ServerState::ReleaseArea(const AreaId& key, const ecs::Entity& scope) {
  if (cause_) {
    const AreaId area = key;
    DeleteReleasedArea(area);
    return;
  }
  releases_.Queue(key, scope);
}

void ServerState::RunReleases() { RunReleases(false); }

void ServerState::ReleaseQueuedScopes() { RunReleases(true); }

void ServerState::RunReleases(bool all) {
  // Only what still stands as it was queued: empty, the same scope entity,
  // holding nothing and not asked to be deleted when empty.
  auto still = [](const auto& entry, const ecs::Entity& scope) {
    return entry.Players.empty() && entry.ScopeEntity == scope && HoldsNothing(scope);
  };
  auto stands = [&](const auto& table) {
    return [&table, &still](const auto& id, const ecs::Entity& scope) {
      auto it = table.find(id);
      return it != table.end() && still(it->second, scope);
    };
  };
  // Within the world's share too, which the players' own changes spend. The
  // releases run first in an update, so they take at most half of it: a
  // long queue of them never keeps the players' joins waiting.
  auto world_room = [&] { return paces_.WorldMayChangeScope(loop_.UpdateNumber()); };
  const std::int32_t per_update =
      std::min(shares_.ScopeChangesPerUpdate, std::max(1, (shares_.ScopeChangesPerUpdateForAll + 1) / 2));
  const bool swept = RunSweeps(all);
  releases_.Run(
      all, !swept, loop_.UpdateNumber(), per_update, world_room, stands(cells_),
      [&](const FullCellId& cell) { DeleteReleasedCell(cell); }, stands(areas_),
      [&](const AreaId& area) { DeleteReleasedArea(area); });
}

bool ServerState::IsReleasable(bool made, const ecs::Entity& scope) const {
  // Only the scopes a player's message made: restored ones and those the
  // server asked for keep their retention. A queued release looks at what
  // the scope holds when it runs (an area's queued cells are gone by then).
  if (!made || scope.IsNull()) return false;
  if (cause_ && mp::NetworkedEntityManager::Holds(scope)) return false;
  return !(scope.HasComponent<mp::EmptyScopeDeletionComponent>() &&
           scope.GetComponent<mp::EmptyScopeDeletionComponent>().Enabled());
}

}  // namespace halvern::relay::server
