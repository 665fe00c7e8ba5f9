// A player's joins and leaves of areas: every check before anything is
// recorded; an emptied area goes or is released.
#include "ServerStateSupport.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server {

using state_detail::EraseFirst;

bool ServerState::JoinWork(PlayerId player, const AreaId& area) {
  if (players_.Expect(player) == nullptr) return false;
  // Every check before anything is recorded: a refused or failed join
  // leaves the world as it was (its leave is then ignored).
  if (area.IsEmpty()) {
    InputLog(player).Warning("Player {PlayerId} asked to join an area without a name; the join is ignored",
                             player);
    refused_joins_.Note(player, area);
    return false;
  }
  if (!areas_.contains(area)) {
    if (areas_.size() >= kMaxAreas) {
      NoteFullTable(true, player);
      refused_joins_.Note(player, area);
      return false;
    }
    if (!AllowNewScope(player, true)) {
      refused_joins_.Note(player, area);
      return false;
    }
    refused_joins_.Note(player, area);  // until the area stands
    if (TryCreateAreaScopeEntity(area).Created) NoteMaker(area, last_restored_);
    refused_joins_.Take(player, area);
  }
  auto a = areas_.find(area);
  PlayerEntry* p = players_.Find(player);
  if (a == areas_.end() || p == nullptr) return false;  // a subscriber undid it
  p->Area = area;
  a->second.Players.push_back(player);
  releases_.Keep(a->first);  // a queued release keeps it
  OnPlayerJoinedArea.Raise(player, area);
  return true;
}

void ServerState::LeaveWork(PlayerId player, const AreaId& area) {
  PlayerEntry* p = players_.Expect(player);
  if (p == nullptr) return;
  // A leave of an area the world never let the player into (a refused join;
  // the area may not even exist) is no error.
  refused_joins_.Take(player, area);
  if (p->Area != std::optional<AreaId>(area)) return;
  if (!areas_.contains(area)) {
    // Its area went from under it: the player is in none now.
    p->Area.reset();
    DeactivateAllCells(player);
    return;
  }
  // The network server clears the player's cells first; when that message
  // was refused, the world's own view of them goes here.
  DeactivateAllCells(player);
  OnPlayerLeavingArea.Raise(player, area);
  OnPlayerLeftArea.Raise(player, area);
  if (PlayerEntry* again = players_.Find(player)) again->Area.reset();
  if (const auto account = AccountOf(player)) ReleaseEmptyCells(area, *account);
  auto a = areas_.find(area);
  if (a == areas_.end()) return;
  EraseFirst(a->second.Players, player);
  if (!a->second.Players.empty()) return;
  if (!IsRetained(a->second.ScopeEntity)) {
    DeleteArea(area);
    return;
  }
  if (!IsReleasable(makers_.Areas().Contains(area), a->second.ScopeEntity)) return;
  ReleaseEmptyCells(area, std::nullopt);
  a = areas_.find(area);
  if (a != areas_.end()) ReleaseArea(a->first, a->second.ScopeEntity);
}

}  // namespace halvern::relay::server
