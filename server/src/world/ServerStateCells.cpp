// A player's active-cells messages: each named cell activated, each dropped
// one deactivated, paced per update (ActiveCellSets keeps the sets).
#include <string>

#include "ServerStateSupport.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server {

namespace {
// A composed text as a template that has no placeholders.
std::string Literal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    out.push_back(ch);
    if (ch == '{' || ch == '}') out.push_back(ch);
  }
  return out;
}
}  // namespace

using state_detail::Contains;
using state_detail::EraseFirst;

void ServerState::DeactivateCell(PlayerId player, const FullCellId& cell) {
  OnPlayerDeactivatedCell.Raise(player, cell);
  auto it = cells_.find(cell);
  if (it == cells_.end()) return;
  if (EraseFirst(it->second.Players, player)) cells_of_players_.Remove(player, it->first);
  if (!it->second.Players.empty()) return;
  if (!IsRetained(it->second.ScopeEntity)) {
    DeleteCell(cell);
    return;
  }
  // Within the player's own cell work only when it went over its share (a
  // cell it walks out of stays while it is in the area, as the game's do);
  // else (its leave, its disconnect) queued.
  const native::Guid* maker = makers_.Cells().MakerOf(cell);
  if (maker == nullptr || (cause_ && !(*maker == AccountOf(player) && IsOverShare(player)))) return;
  if (IsReleasable(true, it->second.ScopeEntity)) ReleaseCell(it->first, it->second.ScopeEntity);
}

void ServerState::DeactivateAllCells(PlayerId player) {
  // In the order the cells were made, those that stand (the network server
  // normally emptied the set already).
  if (!active_.Take(player, dropped_)) return;
  std::vector<const FullCellId*> standing;
  for (const FullCellId& cell : dropped_)
    if (auto it = cells_.find(cell); it != cells_.end()) standing.push_back(&it->first);
  dropped_.clear();
  // Copied: a subscriber may run more world work.
  std::vector<FullCellId> cells;
  cell_ids_.InOrder(standing, cells);
  for (const FullCellId& cell : cells) DeactivateCell(player, cell);
}

void ServerState::CellWork(PlayerId player, std::span<const CellId> previous,
                           std::span<const CellId> current) {
  Work w;
  w.kind = Work::Kind::Cells;
  w.player = player;
  w.previous.assign(previous.begin(), previous.end());
  w.current.assign(current.begin(), current.end());
  const std::optional<PlayerId> cause = cause_;
  cause_ = player;
  RunCells(w, false);
  cause_ = cause;
}

bool ServerState::RunCells(Work& w, bool paced) {
  const PlayerId player = w.player;
  const PlayerEntry* p = players_.Find(player);
  if (w.stamp == 0) {
    if (p == nullptr || !p->Area) {
      if (players_.IsRefused(player)) return true;
      InputLog(player).Error("Player {PlayerId} changed active cells but is not in any area, ignoring",
                             player);
      return true;
    }
    w.area = *p->Area;
    // Stamped with this message: a cell of the set that keeps an older stamp is dropped.
    w.stamp = active_.NextStamp();
  } else if (p == nullptr) {
    return true;
  }
  const AreaId& area = w.area;
  const std::uint32_t stamp = w.stamp;
  // One unit of the player's cell budget per cell named or dropped; a step
  // also waits while the update made or released its share of scopes.
  PlayerUpdatePaces::Pace& pace = paces_.Of(player);
  auto step = [&] {
    if (paced && !paces_.MayHandleCell(pace, loop_.UpdateNumber())) return false;
    paces_.SpendCell(pace, loop_.UpdateNumber());
    return true;
  };
  for (; w.phase == Work::Phase::Named && w.next < w.current.size(); ++w.next) {
    if (!step()) return false;
    const FullCellId cell(area, w.current[w.next]);
    auto& active = active_.Of(player);
    auto [it, added] = active.try_emplace(cell);
    if (!added && it->second.stamp == stamp) continue;  // named twice
    it->second.stamp = stamp;
    ++w.named;
    // Already a member: nothing happens. A refused activation is tried again.
    if (!it->second.member) {
      const bool member = ActivateCell(player, cell);
      // The subscribers may have changed the sets; look the cell up again.
      auto& again = active_.Of(player);
      if (auto a = again.find(cell); a != again.end()) a->second.member = member;
    }
  }
  if (w.phase == Work::Phase::Named) {
    w.phase = Work::Phase::Previous;
    w.next = 0;
  }
  // The dropped cells: those of the previous list in its order, then any
  // other the world still has active for the player.
  // A cell whose activation was refused was never active: no deactivation.
  for (; w.phase == Work::Phase::Previous && w.next < w.previous.size(); ++w.next) {
    if (!step()) return false;
    const FullCellId cell(area, w.previous[w.next]);
    auto& active = active_.Of(player);
    auto it = active.find(cell);
    if (it == active.end() || it->second.stamp == stamp) continue;
    const bool member = it->second.member;
    active.erase(it);
    if (member) DeactivateCell(player, cell);
  }
  if (w.phase == Work::Phase::Previous) {
    w.phase = Work::Phase::Stale;
    w.next = 0;
    ActiveCellSets::Set* set = active_.Find(player);
    if (set == nullptr || set->size() <= w.named) return true;
    w.stale.clear();
    std::erase_if(*set, [&](const auto& entry) {
      if (entry.second.stamp == stamp) return false;
      if (entry.second.member) w.stale.push_back(entry.first);
      return true;
    });
  }
  // Deactivated from the work's own list: their subscribers may come back here.
  for (; w.next < w.stale.size(); ++w.next) {
    if (!step()) return false;
    DeactivateCell(player, w.stale[w.next]);
  }
  return true;
}

bool ServerState::ActivateCell(PlayerId player, const FullCellId& cell) {
  auto it = cells_.find(cell);
  if (it == cells_.end()) {
    if (cell.Cell().IsEmpty()) {
      InputLog(player).Warning("Player {PlayerId} activated a cell without a name; ignoring it", player);
      return false;
    }
    if (cells_.size() >= kMaxCells) {
      NoteFullTable(false, player);
      return false;
    }
    if (!areas_.contains(cell.Area())) {
      // Composed text; limited by a fixed kind, since the text varies.
      static constexpr std::string_view kKind = "activate cell without area entry";
      std::uint64_t left_out = 0;
      if (logger_.IsEnabled(logging::LogLevel::Error) &&
          input_log_limiter_.TryPass(player.Value(), logging::KindOf(kKind), left_out)) {
        std::string text = "Player " + player.ToString() + " tried to activate cell " +
                           cell.Cell().ToString() + " in area " + cell.Area().ToString() +
                           ", but entry for that area was not found.";
        if (left_out > 0) text += " (" + std::to_string(left_out) + " similar lines left out)";
        logger_.Error(Literal(text));
      }
      return false;
    }
    if (!AllowNewScope(player, false)) return false;
    if (!TryCreateCellScopeEntity(cell).Created) return false;
    NoteMaker(cell, last_restored_);
    it = cells_.find(cell);
    if (it == cells_.end()) return false;  // a subscriber removed it again
  }
  auto& players = it->second.Players;
  if (Contains(players, player)) return true;
  players.push_back(player);
  cells_of_players_.Add(player, it->first);
  releases_.Keep(it->first);  // a queued release keeps it
  OnPlayerActivatedCell.Raise(player, cell);
  return true;
}

}  // namespace halvern::relay::server
