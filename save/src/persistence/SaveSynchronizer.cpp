#include "halvern/save/persistence/SaveSynchronizer.hpp"

#include <algorithm>
#include <string>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/server/host/Host.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace halvern::relay::server::save::persistence {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;

SaveSynchronizer::SaveSynchronizer(Services services, AutosaveSystem::Clock clock, logging::Logger logger,
                                   logging::Logger autosave_logger)
    : s_(services),
      clock_(std::move(clock)),
      logger_(std::move(logger)),
      autosave_logger_(std::move(autosave_logger)) {
  if (s_.Jobs != nullptr) bare_.emplace(s_.State, s_.Manager, *s_.Jobs);
}

SaveSynchronizer::~SaveSynchronizer() {
  Stop();
  if (autosave_ != nullptr) {
    if (auto* binding = s_.Loop.StoreBinding()) binding->Store().RootSystem().Remove(*autosave_);
    autosave_ = nullptr;
  }
}

void SaveSynchronizer::Start() {
  if (s_.Options.AutosaveInterval > TimeSpan::zero()) {
    auto* binding = s_.Loop.StoreBinding();
    if (binding == nullptr)
      throw InvalidOperationException("The save synchronizer needs the world store's loop.");
    // Added on the loop thread (at once when this is it): the host thread must
    // not wait for a loop that starts only after the hosted services.
    auto system = std::make_shared<std::unique_ptr<AutosaveSystem>>(
        std::make_unique<AutosaveSystem>(*this, s_.Options.AutosaveInterval, clock_, autosave_logger_));
    binding->Scheduler().Schedule([this, binding, system](ecs::CommandBuffer&) {
      if (!*system) return;
      autosave_ = &static_cast<AutosaveSystem&>(binding->Store().RootSystem().Add(std::move(*system)));
    });
    logger_.Information("Autosave enabled every {Interval}.",
                        logging::LogScalar{host::binder::FormatTimeSpan(s_.Options.AutosaveInterval)});
  } else {
    logger_.Information("Autosave disabled (AutosaveInterval is not positive).");
  }
  if (s_.Lifetime != nullptr) stopping_ = s_.Lifetime->OnStopping([this] { SaveOnShutdown(); });
  disconnected_ = s_.State.OnPlayerDisconnected.Add(
      [this](api::PlayerId player, const ecs::Entity&, transport::DisconnectReason) {
        OnPlayerDisconnected(player);
      });
  world_ = s_.State.OnWorldEntityCreated.Add([this](const ecs::Entity&) { OnWorldEntityCreated(); });
  cell_ = s_.State.OnCellDeleted.Add(
      [this](const api::FullCellId& cell, const ecs::Entity&) { OnCellDeleted(cell); });
  area_ = s_.State.OnAreaDeleted.Add(
      [this](const api::AreaId& area, const ecs::Entity&) { OnAreaDeleted(area); });
  subscribed_ = true;
}

void SaveSynchronizer::Stop() {
  if (subscribed_) {
    // The loop has stopped (it was started after this): a world still not
    // in place never will be. Once: the destructor stops again.
    if (phase_.load() == kStoppedFirst)
      logger_.Warning(
          "Shutdown save skipped: the world is not loaded, so the saves on disk stay as they are.");
    s_.State.OnAreaDeleted.Remove(area_);
    s_.State.OnCellDeleted.Remove(cell_);
    s_.State.OnWorldEntityCreated.Remove(world_);
    s_.State.OnPlayerDisconnected.Remove(disconnected_);
    subscribed_ = false;
  }
  if (stopping_) {
    s_.Lifetime->RemoveStopping(*stopping_);
    stopping_.reset();
  }
}

std::vector<std::string> SaveSynchronizer::SaveAll(std::string_view reason) {
  if (phase_.load() != kReady) {
    // Saving a world that was never put in place would write an empty one
    // over the saves on disk.
    logger_.Warning(
        "Save ({Reason}) skipped: the world is not loaded, so the saves on disk stay as they are.",
        logging::LogScalar{std::string(reason)});
    return {};
  }
  if (shut_down_.load() && reason != "shutdown") return {};
  try {
    // The scopes queued for release go first: a file of one would bring it
    // back. Their slots' removals wait for the world save and are committed
    // with it, after its writes.
    s_.State.ReleaseQueuedScopes();
    s_.Saves.SaveWorld(reason, bare_ ? &*bare_ : nullptr);
  } catch (const std::exception& ex) {
    logger_.Error(ex, "World save failed; players not saved.");
    return {"the world save (" + std::string(ex.what()) + "), so no player was saved"};
  }
  // A copy: a save never changes the list, but the walk must not depend on it.
  return SavePlayers(s_.State.ConnectedPlayers());
}

std::vector<std::string> SaveSynchronizer::SavePlayers(std::vector<api::PlayerId> players) {
  std::vector<std::string> failed;
  for (const api::PlayerId player : players) {
    const auto* entry = s_.State.TryGetPlayerEntry(player);
    if (entry == nullptr) {
      logger_.Warning("{Player} is connected but has no player entry; its save is skipped.",
                      logging::LogScalar{player.ToString()});
      continue;
    }
    if (!SavePlayer(entry->UserGuid, player)) failed.push_back("the save of " + player.ToString());
  }
  return failed;
}

void SaveSynchronizer::SaveOnShutdown() {
  int phase = kLoading;
  if (phase_.compare_exchange_strong(phase, kStoppedFirst)) {
    // Without a world (the network server never started) the loop runs no
    // world work: waiting for it would hold the stop for a minute. A world
    // put in place after this is saved then (OnWorldEntityCreated); Stop
    // says whether none came.
    return;
  }
  try {
    auto* binding = s_.Loop.StoreBinding();
    if (binding == nullptr)
      throw InvalidOperationException("The save synchronizer needs the world store's loop.");
    // Shared: after a timed-out wait the save may still run on the loop.
    auto failed = std::make_shared<std::vector<std::string>>();
    binding->Scheduler().RunSynchronously(
        kWaitMs, [this, failed](ecs::CommandBuffer&) { *failed = SaveStopOnLoop(); });
    FinishShutdownSave(*failed);
  } catch (const std::exception& ex) {
    logger_.Error(ex, "Shutdown save failed.");
    host::process::ReportExitFailure("shutdown save failed: " + std::string(ex.what()));
  }
}

std::vector<std::string> SaveSynchronizer::SaveStopOnLoop() {
  auto failed = SaveAll("shutdown");
  shut_down_.store(true);
  return failed;
}

void SaveSynchronizer::FinishShutdownSave(const std::vector<std::string>& failed) {
  for (const auto& what : failed)
    host::process::ReportExitFailure("shutdown save: " + what + " was not queued");
  if (!failed.empty()) return;
  // Said once the writer has committed what was queued, not before: a
  // write that fails names what was not saved instead.
  s_.Manager.EnqueueWrittenNotice([logger = logger_](const std::vector<SaveSlot>& unwritten) {
    if (unwritten.empty()) {
      logger.Information("Saved world and players on shutdown.");
      return;
    }
    // One line however many: the first slots by name, then a count.
    logger.Error("The shutdown save did not reach disk: {Slots} not saved.",
                 logging::LogScalar{NameSlots(unwritten)});
  });
}

void SaveSynchronizer::OnPlayerDisconnected(api::PlayerId player) {
  const auto* entry = s_.State.TryGetPlayerEntry(player);
  if (entry == nullptr) throw InvalidOperationException("No player entry for " + player.ToString() + ".");
  const native::Guid user = entry->UserGuid;
  // The world state deletes the player's scope after this event; what it held
  // in the server scope goes here, once the player is saved.
  try {
    if (IsPlayerStateComplete(player))
      SavePlayer(user, player);
    else
      SaveCompletePart(user, player);
  } catch (const std::exception& ex) {
    logger_.Error(ex, "Player save failed for {Player}.", logging::LogScalar{player.ToString()});
  }
  s_.PlayerEntities.DeleteInServerScope(player);
}

void SaveSynchronizer::OnWorldEntityCreated() {
  int phase = kLoading;
  // Only a stop's mark makes this the stop's save; a world put in place
  // again is saved as a world put in place.
  if (phase_.compare_exchange_strong(phase, kReady) || phase == kReady) {
    SavePartition("world ready", save::SavePartition::Global());
    return;
  }
  // The stop came while the start put the world in place and left its save
  // to this: the start may have released restored scopes, whose slots'
  // removals are committed with a world save only (else they would go
  // alone at the writer's end, under the world saved before).
  phase_.store(kReady);
  logger_.Information(
      "The world was put in place after the stop began: it is saved after all, as the stop's save.");
  try {
    FinishShutdownSave(SaveStopOnLoop());
  } catch (const std::exception& ex) {
    logger_.Error(ex, "Shutdown save failed.");
    host::process::ReportExitFailure("shutdown save failed: " + std::string(ex.what()));
  }
}

void SaveSynchronizer::OnCellDeleted(const api::FullCellId& cell) {
  OnScopeDeleted("cell deleted", save::SavePartition::ForCell(cell));
}

void SaveSynchronizer::OnAreaDeleted(const api::AreaId& area) {
  OnScopeDeleted("area deleted", save::SavePartition::ForArea(area));
}

void SaveSynchronizer::OnScopeDeleted(std::string_view reason, const save::SavePartition& partition) {
  if (s_.State.IsReleasing())
    DropPartition(partition);
  else
    SavePartition(reason, partition);
  if (bare_) bare_->Forget(partition);
}

void SaveSynchronizer::DropPartition(const save::SavePartition& partition) {
  // Released junk holds nothing worth a file, and a file would bring it back.
  try {
    s_.Manager.EnqueueJob(DeleteSlotJob{SaveSlot::ForWorldPartition(partition)});
  } catch (const std::exception& ex) {
    logger_.Error(ex, "Removing the save of {Partition} failed.", logging::LogScalar{partition.ToString()});
  }
}

void SaveSynchronizer::SavePartition(std::string_view reason, const save::SavePartition& partition) {
  try {
    const SaveSlot slot = SaveSlot::ForWorldPartition(partition);
    auto selection = s_.Saves.SelectEntities(nullptr, partition);
    const auto it = selection.find(partition);
    const bool empty = it == selection.end() || it->second.empty();
    // A player's scope that holds nothing but itself: no slot either. An
    // area keeps its slot while cells stand (theirs are restored under it).
    const bool required = partition.Layer == SaveLayer::Area && s_.State.HasCells(partition.Area);
    const bool bare = !empty && partition.Layer != SaveLayer::Global && bare_ &&
                      bare_->LeavesOut(partition, it->second, required) && !required;
    if ((empty || bare) && !(partition == save::SavePartition::Global())) {
      // Nothing left to keep: the slot's files must not bring the scope back.
      s_.Manager.EnqueueJob(DeleteSlotJob{slot});
      return;
    }
    static const std::vector<EntityToSave> kNone;
    s_.Saves.Write(empty ? kNone : it->second, reason, slot, partition);
  } catch (const std::exception& ex) {
    logger_.Error(ex, "Save of {Partition} ({Reason}) failed.", logging::LogScalar{partition.ToString()},
                  logging::LogScalar{std::string(reason)});
  }
}

bool SaveSynchronizer::SavePlayer(const native::Guid& user_guid, api::PlayerId player) {
  try {
    if (!IsPlayerStateComplete(player)) {
      logger_.Information("Save of {Player} skipped: its state is not complete yet.",
                          logging::LogScalar{player.ToString()});
      return true;
    }
    const std::string reason = "player " + user_guid.ToString('N');
    s_.Saves.SavePlayer(player, user_guid, reason);
    return true;
  } catch (const std::exception& ex) {
    logger_.Error(ex, "Player save failed for {Player}.", logging::LogScalar{player.ToString()});
    return false;
  }
}

namespace {
// Not restored, in the player's partition, with a status not yet complete.
bool HoldsBack(const ecs::Entity& entity, const mp::PlayerSaveStateComponent& save,
               const ISavePartitionResolver& partitions, const save::SavePartition& own) {
  if (save.Source() == 1) return false;
  const auto partition = partitions.Resolve(entity, nullptr);
  if (!partition || !(*partition == own)) return false;
  return entity.HasComponent<mp::PlayerSaveStatusComponent>() &&
         !entity.GetComponent<mp::PlayerSaveStatusComponent>().IsComplete();
}
}  // namespace

bool SaveSynchronizer::IsPlayerStateComplete(api::PlayerId player) {
  const save::SavePartition own = save::SavePartition::ForPlayer(player);
  bool complete = true;
  auto query = s_.World.EntityStore().Query<api::PersistentIdComponent, mp::PlayerSaveStateComponent>();
  query.ForEachEntity(
      [&](api::PersistentIdComponent&, mp::PlayerSaveStateComponent& save, ecs::Entity entity) {
        if (HoldsBack(entity, save, s_.Partitions, own)) complete = false;
      });
  return complete;
}

void SaveSynchronizer::SaveCompletePart(const native::Guid& user_guid, api::PlayerId player) {
  const save::SavePartition own = save::SavePartition::ForPlayer(player);
  auto selection = s_.Saves.SelectEntities(nullptr, own);
  std::vector<EntityToSave> complete;
  std::vector<std::string> left_out;
  bool has_scope = false;
  if (auto it = selection.find(own); it != selection.end()) {
    for (const auto& e : it->second) {
      const auto& save = e.Entity.GetComponent<mp::PlayerSaveStateComponent>();
      if (HoldsBack(e.Entity, save, s_.Partitions, own)) {
        left_out.push_back(std::to_string(e.Entity.Id()));
        continue;
      }
      has_scope |= e.Archetype == s_.PlayerArchetype && save.Source() == 1;
      complete.push_back(e);
    }
  }
  std::string ids;
  for (const auto& id : left_out) ids += (ids.empty() ? "" : ", ") + id;
  if (!has_scope) {
    // A new player (its scope not restored): what its templates made is not
    // complete, and a save without it would restore a player without it.
    logger_.Information("Save of {Player} skipped: its state is not complete yet.",
                        logging::LogScalar{player.ToString()});
    logger_.Information("Entities of {Player} not complete at disconnect: {Entities}.",
                        logging::LogScalar{player.ToString()}, logging::LogScalar{ids});
    return;
  }
  logger_.Warning(
      "Save of {Player} at disconnect leaves out {Count} entities whose state is not complete: {Entities}.",
      logging::LogScalar{player.ToString()}, logging::LogScalar{std::to_string(left_out.size())},
      logging::LogScalar{ids});
  s_.Saves.Write(complete, "player " + user_guid.ToString('N'), SaveSlot::ForPlayer(user_guid), own);
}

}  // namespace halvern::relay::server::save::persistence
