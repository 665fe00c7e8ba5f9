#include "halvern/server/world/PlayerShareOptions.hpp"

namespace halvern::relay::server {

PlayerShareOptions PlayerShareOptions::Bind(const host::Configuration& configuration) {
  const auto section = configuration.GetSection("World");
  PlayerShareOptions options;
  auto bind = [&](std::string_view key, std::int32_t& field) {
    if (auto value = host::binder::GetInt32(section, key)) field = std::max(*value, 1);
  };
  bind("MaxActiveCellsPerMessage", options.MaxActiveCellsPerMessage);
  bind("AreaAndCellRequestsPerSecond", options.AreaAndCellRequestsPerSecond);
  bind("MaxQueuedEventsPerPlayer", options.MaxQueuedEventsPerPlayer);
  bind("MaxScopesPerPlayer", options.MaxScopesPerPlayer);
  bind("ScopesPerSecond", options.ScopesPerSecond);
  bind("MaxEntitiesPerPlayer", options.MaxEntitiesPerPlayer);
  bind("EntityCreationsPerSecond", options.EntityCreationsPerSecond);
  bind("CellsPerUpdate", options.CellsPerUpdate);
  bind("ScopeChangesPerUpdate", options.ScopeChangesPerUpdate);
  bind("EntityCreationsPerUpdate", options.EntityCreationsPerUpdate);
  bind("OrphanDeletionsPerUpdate", options.OrphanDeletionsPerUpdate);
  return options;
}

}  // namespace halvern::relay::server
