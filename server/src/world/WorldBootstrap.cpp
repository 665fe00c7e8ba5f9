/*
 * Prepares the world once the relay reports its start: the world entity first, then the saved
 * areas and cells if empty scopes are retained, and last the announcement of the world entity.
 * Start subscribes to the relay's event, and Stop, which the destructor runs too, takes the
 * subscription back. A standard exception on the way is logged, reported as the exit failure and
 * thrown on.
 */
#include "halvern/server/world/WorldBootstrap.hpp"

#include <optional>

#include "halvern/logging/InformationAsDebug.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/server/host/Host.hpp"

namespace halvern::relay::server {

WorldBootstrap::WorldBootstrap(RelayServer& relay, ServerEcsUpdateLoop& loop,
                               ScopeLifecycleSynchronizer& scopes, ServerState& state,
                               IScopeEntityProvider& provider, ScopeRetentionOptions retention,
                               logging::Logger logger)
    : relay_(relay),
      loop_(loop),
      scopes_(scopes),
      state_(state),
      provider_(provider),
      retain_empty_scopes_(retention.RetainEmptyScopes),
      logger_(std::move(logger)) {}

WorldBootstrap::~WorldBootstrap() { Stop(); }

void WorldBootstrap::Start() {
  // A second Start keeps the first subscription; otherwise the world would be prepared twice for
  // one event.
  if (!started_) started_ = relay_.OnServerStarted.Add([this] { OnServerStarted(); });
}

void WorldBootstrap::Stop() {
  // The handler captures this object, so it must be removed before the object goes. Clearing the
  // token makes a second Stop do nothing and lets Start subscribe again.
  if (started_) relay_.OnServerStarted.Remove(started_);
  started_ = {};
}

void WorldBootstrap::OnServerStarted() {
  try {
    if (auto* binding = loop_.StoreBinding()) binding->Scheduler().EnsureThread();
    const kelpie::engine::ecs::Entity world = scopes_.ProvideWorld();
    if (retain_empty_scopes_) RestoreSavedScopes();
    logger_.Information("World entity {NetId} ready",
                        world.GetComponent<api::multiplayer::MetadataComponent>().NetId());
    // Comes after the restore, so that subscribers find the saved scopes that were kept already
    // standing.
    state_.RaiseWorldEntityCreated(world);
  } catch (const std::exception& ex) {
    logger_.Fatal(ex, "The world could not be loaded; the server will not start.");
    // The host then stops normally; the process must still end non-zero.
    host::process::ReportExitFailure("The world could not be loaded: " + std::string(ex.what()));
    throw;
  }
}

void WorldBootstrap::RestoreSavedScopes() {
  const auto start = std::chrono::steady_clock::now();
  // One summary line below, not a line or two per scope (tens of thousands).
  std::optional<logging::InformationAsDebug> quiet(std::in_place);
  const auto areas = provider_.SavedAreas();
  const auto cells = provider_.SavedCells();
  for (const auto& area : areas) {
    // A saved area that gives no new entity, such as one listed twice, ends the whole restore.
    if (!state_.TryCreateAreaScopeEntity(area).Created)
      throw InvalidOperationException("Area entity for " + area.ToString() +
                                      " already exists. Cannot create a duplicate.");
  }
  for (const auto& cell : cells) state_.CreateCellScopeEntity(cell);
  quiet.reset();
  // Covers reading the lists and creating the scopes, not the release below. The counts include
  // scopes released there: with 100 saved cells of which 30 are bare, the lines say 100 restored,
  // then 30 released.
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  logger_.Information("Restored {Areas} areas and {Cells} cells from the save in {Ms:F1} ms", areas.size(),
                      cells.size(), ms);
  // What holds nothing but itself (an older save kept players' junk) goes
  // again: kept, it would count against nobody and fill the tables.
  const auto [bare_areas, bare_cells] = state_.ReleaseBareRestored(
      areas, cells,
      [this](const kelpie::engine::ecs::Entity& scope) { return provider_.HasOwnState(scope); });
  if (bare_areas + bare_cells > 0)
    logger_.Information("Released {Areas} areas and {Cells} cells of the save that held nothing", bare_areas,
                        bare_cells);
}

}  // namespace halvern::relay::server
