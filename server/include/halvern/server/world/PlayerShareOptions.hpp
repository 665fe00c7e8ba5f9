#pragma once
// What one player may make the world hold and do, bound from the section
// "World" of the configuration (each key optional; a value below 1 counts
// as 1). A player over a bound that only a broken or hostile client reaches
// (a request flood, an oversized cell list, a full event queue) is kicked;
// scopes and entities beyond its share are refused with a rate-limited line.
// The per-update budgets pace what was admitted; they refuse only a creation
// message larger than kCreationMessageUpdates updates' budget.
// The scope shares belong to the account (the user the ticket names), not
// the connection, and are sized from the world's tables and the player cap,
// so that every player together holds at most half of each table.
// Read once at construction by the world state and the synchronizer.
#include <algorithm>
#include <cstdint>

#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/world/ShareBucket.hpp"

namespace halvern::relay::server {

struct PlayerShareOptions {
  // The world's scope tables: clients name areas and cells freely, so the
  // world holds at most this many (far above the game's own world).
  static constexpr std::int32_t kMaxAreas = 8'192;
  static constexpr std::int32_t kMaxCells = 65'536;
  // The player cap the shares assume when the server list sets none.
  static constexpr std::int32_t kAssumedPlayerCap = 32;
  // A share of `table` for each of `player_cap` accounts: half the table
  // for all of them together, the rest for what nobody's share counts.
  static constexpr std::int32_t ShareOf(std::int32_t table, std::int32_t player_cap) {
    return std::max<std::int32_t>(1, table / (2 * std::max<std::int32_t>(player_cap, 1)));
  }

  // Cells one active-cells message may name (the game keeps a few dozen;
  // a queued message holds a copy of its list until the world thread frees it).
  std::int32_t MaxActiveCellsPerMessage = 256;
  // Area requests and active-cells messages per second and player; the burst
  // is one second's worth.
  std::int32_t AreaAndCellRequestsPerSecond = 20;
  // World events of one player waiting for the world thread.
  std::int32_t MaxQueuedEventsPerPlayer = 64;
  // Areas, cells, and both together, that an account's players made, that no
  // other player has been in and that are still held (across reconnects);
  // new scopes beyond them are refused. By default a share of each table
  // (ShareOf with ServerList:MaxPlayers, or kAssumedPlayerCap).
  std::int32_t MaxAreasPerPlayer = ShareOf(kMaxAreas, kAssumedPlayerCap);
  std::int32_t MaxCellsPerPlayer = ShareOf(kMaxCells, kAssumedPlayerCap);
  std::int32_t MaxScopesPerPlayer = MaxAreasPerPlayer + MaxCellsPerPlayer;
  // New areas and cells an account may cause per second (burst: one second's worth).
  std::int32_t ScopesPerSecond = 64;
  // Live entities a client created and creation records per second
  // (burst: one second's worth).
  std::int32_t MaxEntitiesPerPlayer = 10'000;
  std::int32_t EntityCreationsPerSecond = 1'000;

  // What the world thread does for one player in one update; the rest of
  // that player's work waits, in order, for the next updates (a share of one
  // player's messages never lands in a single update). Cells of active-cells
  // messages named or dropped; areas and cells made or released, and joins
  // of areas (the snapshot a join sends costs about as much); entity
  // creation records created. A creation message may carry
  // kCreationMessageUpdates updates' share; it is checked whole, then
  // created a share per update.
  std::int32_t CellsPerUpdate = 128;
  std::int32_t ScopeChangesPerUpdate = 2;
  // Areas and cells made or released, and joins, in one update for all
  // players together (the queued releases and the server's own included): the
  // worst update stays the same however many players make scopes at once.
  std::int32_t ScopeChangesPerUpdateForAll = 4;
  // Cells named or dropped in one update for all players together: each
  // player's share alone let a few accounts drop a hundred cells in one
  // update, each telling every cell subscriber.
  std::int32_t CellsPerUpdateForAll = 16;
  std::int32_t EntityCreationsPerUpdate = 16;
  // Entities of a leaving player that may not pass to anyone, deleted per
  // update (the rest wait, in order): as fast as they may be created.
  std::int32_t OrphanDeletionsPerUpdate = 32;
  static constexpr std::int32_t kCreationMessageUpdates = 8;
  std::int32_t MaxCreationsPerMessage() const noexcept {
    return kCreationMessageUpdates * EntityCreationsPerUpdate;
  }

  static PlayerShareOptions Bind(const host::Configuration& configuration);
};

}  // namespace halvern::relay::server
