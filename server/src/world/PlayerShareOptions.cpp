/*
 * Reads the per-player limits from the "World" section and derives defaults for the scope shares
 * from the player cap.
 */
#include "halvern/server/world/PlayerShareOptions.hpp"

namespace halvern::relay::server {

PlayerShareOptions PlayerShareOptions::Bind(const host::Configuration& configuration) {
  const auto section = configuration.GetSection("World");
  PlayerShareOptions options;
  // A missing key leaves the field as it is, and a present one is raised to at least 1, so -5
  // becomes 1.
  auto bind = [&](std::string_view key, std::int32_t& field) {
    if (auto value = host::binder::GetInt32(section, key)) field = std::max(*value, 1);
  };
  bind("MaxActiveCellsPerMessage", options.MaxActiveCellsPerMessage);
  bind("AreaAndCellRequestsPerSecond", options.AreaAndCellRequestsPerSecond);
  bind("MaxQueuedEventsPerPlayer", options.MaxQueuedEventsPerPlayer);
  // The scope shares: a share of each table for every player the server admits.
  const auto listing = configuration.GetSection("ServerList");
  // The configured MaxPlayers counts only when the list is enabled and the number is positive;
  // otherwise the assumed cap divides the tables.
  std::int32_t cap = kAssumedPlayerCap;
  if (host::binder::GetBool(listing, "Enabled").value_or(false))
    if (auto most = host::binder::GetInt32(listing, "MaxPlayers"); most && *most > 0) cap = *most;
  // The derived shares must be set before the binds below, which let an explicit setting replace
  // them. The scope total adds the derived values: 10 areas and 40 cells would give 50, whatever
  // area or cell limits are configured afterwards.
  options.MaxAreasPerPlayer = ShareOf(kMaxAreas, cap);
  options.MaxCellsPerPlayer = ShareOf(kMaxCells, cap);
  options.MaxScopesPerPlayer = options.MaxAreasPerPlayer + options.MaxCellsPerPlayer;
  bind("MaxAreasPerPlayer", options.MaxAreasPerPlayer);
  bind("MaxCellsPerPlayer", options.MaxCellsPerPlayer);
  bind("MaxScopesPerPlayer", options.MaxScopesPerPlayer);
  bind("ScopesPerSecond", options.ScopesPerSecond);
  bind("MaxEntitiesPerPlayer", options.MaxEntitiesPerPlayer);
  bind("EntityCreationsPerSecond", options.EntityCreationsPerSecond);
  bind("CellsPerUpdate", options.CellsPerUpdate);
  bind("ScopeChangesPerUpdate", options.ScopeChangesPerUpdate);
  bind("ScopeChangesPerUpdateForAll", options.ScopeChangesPerUpdateForAll);
  bind("CellsPerUpdateForAll", options.CellsPerUpdateForAll);
  bind("EntityCreationsPerUpdate", options.EntityCreationsPerUpdate);
  bind("OrphanDeletionsPerUpdate", options.OrphanDeletionsPerUpdate);
  return options;
}

}  // namespace halvern::relay::server
