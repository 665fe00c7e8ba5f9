#pragma once
// When the world and the players are saved: the world once it is ready, a
// cell or area partition when its scope is deleted (its files removed when
// the partition is empty), a player at disconnect, everything on the
// autosave period and at the host's stop. No save writes a scope a
// player's message made that holds nothing but itself (BareScopeSaves). Every handler runs on the loop
// thread; the stopping thread hands its save to the loop and waits at most
// 60 s. A stop that comes while the start puts the world in place leaves
// its save to the world's creation (the start may have released restored
// scopes, whose slots' removals wait for a world save). Each save is
// guarded: a failure is logged and the server goes on.
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "halvern/api/Store.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/save/ISaveManager.hpp"
#include "halvern/save/SaveOptions.hpp"
#include "halvern/save/SaveService.hpp"
#include "halvern/save/ScopePartitionResolver.hpp"
#include "halvern/save/persistence/AutosaveSystem.hpp"
#include "halvern/save/persistence/BareScopeSaves.hpp"
#include "halvern/save/persistence/PlayerEntityManager.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server::save::persistence {

class SaveSynchronizer final : public host::IHostedService {
 public:
  static constexpr int kWaitMs = 60'000;

  struct Services {
    ServerEcsUpdateLoop& Loop;
    ISaveService& Saves;
    ISaveManager& Manager;
    const SaveOptions& Options;
    host::HostApplicationLifetime* Lifetime;  // none: no shutdown save
    ServerState& State;
    PlayerEntityManager& PlayerEntities;
    api::Store& World;
    const ISavePartitionResolver& Partitions;
    api::ArchetypeId PlayerArchetype;
    // Decides which players' scopes hold nothing worth a slot (BareScopeSaves).
    const jobs::SavableComponentJobRegistry* Jobs = nullptr;
  };

  explicit SaveSynchronizer(
      Services services, AutosaveSystem::Clock clock = {},
      logging::Logger logger = logging::GetLogger("Halvern.Relay.Server.Save.Persistence.SaveSynchronizer"),
      logging::Logger autosave_logger =
          logging::GetLogger("Halvern.Relay.Server.Save.Persistence.AutosaveSystem"));
  // Takes the autosave system out of the root group: it refers to this object.
  ~SaveSynchronizer() override;

  void Start() override;
  void Stop() override;

  // The world, then every connected player; a player missing from the table
  // is skipped with a Warning. Nothing before the world was provided.
  // Returns what could not be queued (slots or players, for the exit record).
  std::vector<std::string> SaveAll(std::string_view reason);
  // Each player with a table entry, in order; one without is skipped with a
  // Warning. Returns the players whose save failed.
  std::vector<std::string> SavePlayers(std::vector<api::PlayerId> players);
  // The stop's save; what it cannot queue is reported as an exit loss
  // (host::process::ReportExitFailure), so the program ends non-zero. Its
  // Information line comes once the writer has committed it; a commit that
  // fails gives an Error naming the slots not saved. Before the world is
  // ready it is left to OnWorldEntityCreated.
  void SaveOnShutdown();
  void OnPlayerDisconnected(api::PlayerId player);
  void OnWorldEntityCreated();
  void OnCellDeleted(const api::FullCellId& cell);
  void OnAreaDeleted(const api::AreaId& area);
  void SavePartition(std::string_view reason, const save::SavePartition& partition);
  // A deleted scope's slot is written, a released one's removed.
  void OnScopeDeleted(std::string_view reason, const save::SavePartition& partition);
  void DropPartition(const save::SavePartition& partition);
  // False when the save failed (logged); a skipped incomplete player is not a failure.
  bool SavePlayer(const native::Guid& user_guid, api::PlayerId player);
  bool IsPlayerStateComplete(api::PlayerId player);

  AutosaveSystem* Autosave() noexcept { return autosave_; }

 private:
  // At disconnect: the complete part of an incomplete player whose scope was
  // restored from its save; a new player's incomplete state is not saved.
  void SaveCompletePart(const native::Guid& user_guid, api::PlayerId player);
  // The stop's save on the loop thread; what could not be queued.
  std::vector<std::string> SaveStopOnLoop();
  // Reports what the stop's save could not queue, or has its line said once written.
  void FinishShutdownSave(const std::vector<std::string>& failed);

  Services s_;
  // The world saves' rule for the scopes players made (none without a job registry).
  std::optional<BareScopeSaves> bare_;
  AutosaveSystem::Clock clock_;
  logging::Logger logger_;
  logging::Logger autosave_logger_;
  AutosaveSystem* autosave_ = nullptr;
  std::optional<EventToken> stopping_;
  EventToken disconnected_{}, world_{}, cell_{}, area_{};
  bool subscribed_ = false;
  // Whether the world scope entity was provided (before that no save runs)
  // or the stop came first. Each of the loop thread (at the world's
  // creation) and the stopping thread moves it from kLoading once; the one
  // that finds the other's mark runs the stop's save.
  enum WorldPhase : int { kLoading, kReady, kStoppedFirst };
  std::atomic<int> phase_{kLoading};
  // Set by the stop's save: no autosave follows it (the stop's is the last
  // world save, and another would only lengthen the drain).
  std::atomic<bool> shut_down_{false};
};

}  // namespace halvern::relay::server::save::persistence
