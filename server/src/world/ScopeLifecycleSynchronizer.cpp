/*
 * Supplies the entity for a world, area or cell scope, from its save if the provider has one and
 * otherwise newly created and seeded. Areas and cells also get their identity component written in
 * both cases. Each call ends with a log line that says which way it went and how long it took.
 */
#include "halvern/server/world/ScopeLifecycleSynchronizer.hpp"

#include "halvern/replication/CoreComponents.hpp"

namespace halvern::relay::server {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;

ScopeLifecycleSynchronizer::ScopeLifecycleSynchronizer(
    IScopeEntityProvider& provider, ScopeSeederRegistry& seeders, mp::INetworkedEntityManager& manager,
    const mp::DefaultWorldArchetypeRegistration& world, const mp::DefaultAreaArchetypeRegistration& area,
    const mp::DefaultCellArchetypeRegistration& cell, logging::Logger logger)
    : provider_(provider),
      seeders_(seeders),
      manager_(manager),
      world_(world),
      area_(area),
      cell_(cell),
      logger_(std::move(logger)) {}

// Scope entities belong to the server and sit in no other scope.
ecs::Entity ScopeLifecycleSynchronizer::CreateScope(api::ArchetypeId archetype) {
  return manager_.CreateNetworkedEntity(archetype, {}, std::nullopt, api::PlayerId::Server).entity;
}

ecs::Entity ScopeLifecycleSynchronizer::ProvideWorld() {
  const auto start = Clock::now();
  // A saved world returns as it is; seeding is for new scopes, since running it on a restored one
  // would repeat it over saved content.
  if (auto saved = provider_.GetWorld()) {
    Log({}, true, start);
    return *saved;
  }
  const ecs::Entity world = CreateScope(world_.Id());
  seeders_.SeedWorld(world);
  Log({}, false, start);
  return world;
}

// Restored is an optional output and may be null. Cause names the player whose action needed the
// area, and is used only for limiting the log.
ecs::Entity ScopeLifecycleSynchronizer::ProvideArea(const api::AreaId& area,
                                                    std::optional<api::PlayerId> cause, bool* restored) {
  const auto start = Clock::now();
  const auto saved = provider_.GetArea(area);
  if (restored) *restored = saved.has_value();
  const ecs::Entity scope = saved ? *saved : CreateScope(area_.Id());
  // Written whole: the area is the component's indexed value.
  mp::AreaScopeComponent value = scope.GetComponent<mp::AreaScopeComponent>();
  value.SetArea(area);
  // Written before the seeders run, so they can read from the entity which area they are filling.
  scope.AddComponent(value);
  if (!saved) seeders_.SeedArea(scope, area);
  Log({&area, nullptr}, saved.has_value(), start, cause);
  return scope;
}

// Works like ProvideArea, with a link to the parent area added. That scope must therefore exist
// before its cells do.
ecs::Entity ScopeLifecycleSynchronizer::ProvideCell(const api::FullCellId& cell,
                                                    const ecs::Entity& area_scope,
                                                    std::optional<api::PlayerId> cause, bool* restored) {
  const auto start = Clock::now();
  const auto saved = provider_.GetCell(cell);
  if (restored) *restored = saved.has_value();
  const ecs::Entity scope = saved ? *saved : CreateScope(cell_.Id());
  mp::CellScopeComponent value = scope.GetComponent<mp::CellScopeComponent>();
  value.SetCell(cell);
  scope.AddComponent(value);
  scope.AddComponent(mp::InParentAreaScopeComponent{area_scope});
  if (!saved) seeders_.SeedCell(scope, cell);
  Log({nullptr, &cell}, saved.has_value(), start, cause);
  return scope;
}

// The cell is tested before the area, and with neither pointer set the scope is the world. The
// pointers are borrowed, so a name must not outlive the ids it was made from.
std::string ScopeLifecycleSynchronizer::ScopeName::ToString() const {
  if (cell) return "Cell " + cell->ToString();
  if (area) return "Area " + area->ToString();
  return "World";
}

void ScopeLifecycleSynchronizer::Log(const ScopeName& scope, bool restored, Clock::time_point start,
                                     std::optional<api::PlayerId> cause) {
  // The start was taken before the provider was asked, so the time covers the lookup as well as
  // any creation and seeding. 1,500,000 ns prints as 1.5 ms.
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Scopes a player caused go through a limiter keyed by that player's id, so one client moving
  // about quickly cannot flood the log. Without a cause there is no limiter.
  const logging::LimitedLog log(logger_, cause ? &client_caused_ : nullptr, cause ? cause->Value() : 0);
  if (restored)
    log.Information("{Scope} loaded from its save in {Ms:F1} ms", scope, ms);
  else
    log.Information("{Scope} is new: created and seeded in {Ms:F1} ms", scope, ms);
}

}  // namespace halvern::relay::server
