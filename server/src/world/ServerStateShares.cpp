// What a player's messages may make: its account's scope share, the full
// tables, and the scopes counted against their makers (ScopeMakers).
#include <chrono>
#include <string_view>

#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server {

bool ServerState::IsOverShare(PlayerId player) const {
  if (const auto account = AccountOf(player))
    if (const ScopeMakers::Share* share = makers_.FindShare(*account); share && share->over) return true;
  return intake_.IsKicked(player);
}

bool ServerState::AllowNewScope(PlayerId player, bool area) {
  const auto account = AccountOf(player);
  if (!account) return false;
  ScopeMakers::Share& share = makers_.ShareOf(*account);
  share.online = true;
  const char* reason = nullptr;
  if (area && share.areas >= shares_.MaxAreasPerPlayer)
    reason = "its account holds its share of areas";
  else if (!area && share.cells >= shares_.MaxCellsPerPlayer)
    reason = "its account holds its share of cells";
  else if (share.areas + share.cells >= shares_.MaxScopesPerPlayer)
    reason = "its account holds its share of scopes";
  else if (!share.rate.TryTake(shares_.ScopesPerSecond, 1, ShareBucket::Clock::now()))
    reason = "it makes new scopes faster than its share";
  if (reason == nullptr) return true;
  share.over = true;
  InputLog(player).Warning("Refused a new {Kind} for player {PlayerId}: {Reason}",
                           std::string_view(area ? "area" : "cell"), player, std::string_view(reason));
  return false;
}

void ServerState::NoteFullTable(bool area, PlayerId player) {
  // Many players may meet the full table at once: one line a minute for all.
  FullTable& table = area ? full_areas_ : full_cells_;
  ++table.refused;
  const auto now = ShareBucket::Clock::now();
  if (table.logged && now - table.logged_at < std::chrono::minutes(1)) return;
  logger_.Warning(
      "The world holds {Count} {Kind}, as many as it may; {Refused} refused since the last such line (the "
      "last for player {PlayerId}); the accounts whose players made the most of them: {Makers}",
      area ? areas_.size() : cells_.size(), logging::LogScalar{area ? "areas" : "cells"}, table.refused,
      player, logging::LogScalar{makers_.Top(area)});
  table.refused = 0;
  table.logged = true;
  table.logged_at = now;
}

template <class Id>
void ServerState::NoteMaker(const Id& id, bool restored) {
  // Restored scopes and those the server asked for count against nobody.
  if (restored || !cause_) return;
  const auto account = AccountOf(*cause_);
  if (!account) return;
  makers_.Note(id, *account);
}

// The joins' and the cells' (ServerStateJoins.cpp, ServerStateCells.cpp).
template void ServerState::NoteMaker<AreaId>(const AreaId& id, bool restored);
template void ServerState::NoteMaker<FullCellId>(const FullCellId& id, bool restored);

}  // namespace halvern::relay::server
