/*
 * Keeps a master for areas and cells as players come and go, driven by four events of state_. The
 * first player to enter a scope held by PlayerId::Server takes it over; when the master leaves,
 * another player in the scope follows, or else the server. The handlers look up the scope and pass
 * it to the shared Enter or Leave. RotateCellMasters moves mastership on request, for cells only.
 */
#include "halvern/server/network/ServerMasterClientManager.hpp"

#include <algorithm>

namespace halvern::relay::server {

ServerMasterClientManager::ServerMasterClientManager(IScopeMasterState& state, logging::Logger logger)
    : state_(state), logger_(std::move(logger)) {
  joined_ =
      state_.OnPlayerJoinedArea.Add([this](PlayerId p, const AreaId& a) { OnPlayerJoinedAreaHandler(p, a); });
  left_ = state_.OnPlayerLeftArea.Add([this](PlayerId p, const AreaId& a) { OnPlayerLeftAreaHandler(p, a); });
  activated_ = state_.OnPlayerActivatedCell.Add(
      [this](PlayerId p, const FullCellId& c) { OnPlayerActivatedCellHandler(p, c); });
  deactivated_ = state_.OnPlayerDeactivatedCell.Add(
      [this](PlayerId p, const FullCellId& c) { OnPlayerDeactivatedCellHandler(p, c); });
}

// The handlers capture this, so they must be off the events before the object goes. state_ is held
// by reference and has to outlive the manager.
ServerMasterClientManager::~ServerMasterClientManager() {
  state_.OnPlayerJoinedArea.Remove(joined_);
  state_.OnPlayerLeftArea.Remove(left_);
  state_.OnPlayerActivatedCell.Remove(activated_);
  state_.OnPlayerDeactivatedCell.Remove(deactivated_);
}

// A scope that already has a player as master keeps it; entering does not take mastership from
// someone else.
template <class Scope>
void ServerMasterClientManager::Enter(Scope& scope, PlayerId player) {
  if (scope.Master() == PlayerId::Server) scope.SetMaster(player);
}

// Nothing changes unless the leaver is the master. The successor is the first other entry in the
// list, and skipping the leaver makes this work whether or not the list still holds them. With
// nobody else there the scope goes back to the server.
template <class Scope>
void ServerMasterClientManager::Leave(Scope& scope, const std::vector<PlayerId>& players, PlayerId player) {
  if (scope.Master() != player) return;
  PlayerId next = PlayerId::Server;
  for (PlayerId p : players) {
    if (p != player) {
      next = p;
      break;
    }
  }
  scope.SetMaster(next);
}

void ServerMasterClientManager::OnPlayerJoinedAreaHandler(PlayerId player, const AreaId& area) {
  auto entry = state_.FindArea(area);
  if (!entry) {
    logger_.Error("Player {PlayerId} tried to join area {AreaId} but the area does not exist.", player, area);
    return;
  }
  Enter(*entry->Component, player);
}

void ServerMasterClientManager::OnPlayerLeftAreaHandler(PlayerId player, const AreaId& area) {
  auto entry = state_.FindArea(area);
  if (!entry) {
    logger_.Error("Player {PlayerId} tried to leave area {AreaId} but the area does not exist.", player,
                  area);
    return;
  }
  Leave(*entry->Component, *entry->Players, player);
}

void ServerMasterClientManager::OnPlayerActivatedCellHandler(PlayerId player, const FullCellId& cell) {
  auto entry = state_.FindCell(cell);
  if (!entry) {
    logger_.Error("Player {PlayerId} activated cell {CellId} but the cell entry does not exist.", player,
                  cell);
    return;
  }
  Enter(*entry->Component, player);
}

void ServerMasterClientManager::OnPlayerDeactivatedCellHandler(PlayerId player, const FullCellId& cell) {
  auto entry = state_.FindCell(cell);
  if (!entry) {
    logger_.Error("Player {PlayerId} deactivated cell {CellId} but the cell entry does not exist.", player,
                  cell);
    return;
  }
  Leave(*entry->Component, *entry->Players, player);
}

void ServerMasterClientManager::RotateCellMasters(PlayerId requester) {
  // Only the cells the requester is in can rotate.
  state_.ForEachCellOf(requester, [&](const FullCellId& cell, const IScopeMasterState::CellEntry& entry) {
    const auto& players = *entry.Players;
    if (players.size() < 2 || std::find(players.begin(), players.end(), requester) == players.end()) return;
    const PlayerId master = entry.Component->Master();
    // Finds the master's last position from the back. With players A, B, C and master C, i is 2
    // and the next index is 3 % 3 = 0, so A follows. A master not in the list, such as the server,
    // gives i = -1 and so the first player.
    auto last = std::find(players.rbegin(), players.rend(), master);
    const std::ptrdiff_t i = last == players.rend() ? -1 : std::distance(last, players.rend()) - 1;
    const PlayerId next = players[static_cast<std::size_t>(i + 1) % players.size()];
    if (next == master) return;
    logger_.Information(
        "Rotating master of cell {CellId}: {OldMaster} -> {NewMaster} (requested by {Requester})", cell,
        master, next, requester);
    // The master is set before the event is raised, so a listener that reads the cell finds the
    // new one.
    entry.Component->SetMaster(next);
    state_.RaiseCellMasterChanged(cell, next);
  });
}

}  // namespace halvern::relay::server
