#pragma once
// Provides the world, area and cell scope entities: restored from the save
// when the scope-entity provider has one, otherwise created and seeded. An
// area's or cell's scope component is written with the asked id either way
// (a cell also gets its link to the current area scope entity). Logs how
// each scope came to be and how long it took. Loop thread only.
#include <chrono>
#include <optional>
#include <string>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/ScopeArchetypes.hpp"
#include "halvern/server/world/IScopeEntityProvider.hpp"
#include "halvern/server/world/ScopeSeederRegistry.hpp"

namespace halvern::relay::server {

class ScopeLifecycleSynchronizer {
 public:
  ScopeLifecycleSynchronizer(IScopeEntityProvider& provider, ScopeSeederRegistry& seeders,
                             api::multiplayer::INetworkedEntityManager& manager,
                             const api::multiplayer::DefaultWorldArchetypeRegistration& world,
                             const api::multiplayer::DefaultAreaArchetypeRegistration& area,
                             const api::multiplayer::DefaultCellArchetypeRegistration& cell,
                             logging::Logger logger);

  kelpie::engine::ecs::Entity ProvideWorld();
  // `cause`: the player whose message asked for the scope; its log line is
  // then limited to about one a second per player (none: always logged).
  // `restored`, when given, tells whether the scope came from its save.
  kelpie::engine::ecs::Entity ProvideArea(const api::AreaId& area,
                                          std::optional<api::PlayerId> cause = std::nullopt,
                                          bool* restored = nullptr);
  kelpie::engine::ecs::Entity ProvideCell(const api::FullCellId& cell,
                                          const kelpie::engine::ecs::Entity& area_scope,
                                          std::optional<api::PlayerId> cause = std::nullopt,
                                          bool* restored = nullptr);

  // A new scope entity: networked, in no scope, owned by the server.
  kelpie::engine::ecs::Entity CreateScope(api::ArchetypeId archetype);

 private:
  using Clock = std::chrono::steady_clock;
  // The scope as its line names it ("World", "Area <id>", "Cell <id>"),
  // built only when the line is written: most are left out by the limit.
  struct ScopeName {
    const api::AreaId* area = nullptr;
    const api::FullCellId* cell = nullptr;
    std::string ToString() const;
  };
  void Log(const ScopeName& scope, bool restored, Clock::time_point start,
           std::optional<api::PlayerId> cause = std::nullopt);

  IScopeEntityProvider& provider_;
  ScopeSeederRegistry& seeders_;
  api::multiplayer::INetworkedEntityManager& manager_;
  const api::multiplayer::DefaultWorldArchetypeRegistration& world_;
  const api::multiplayer::DefaultAreaArchetypeRegistration& area_;
  const api::multiplayer::DefaultCellArchetypeRegistration& cell_;
  logging::Logger logger_;
  logging::LogRateLimiter client_caused_;
};

}  // namespace halvern::relay::server
