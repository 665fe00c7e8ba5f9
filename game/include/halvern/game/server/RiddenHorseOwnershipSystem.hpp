#pragma once
// Keeps every ridden horse owned by the player whose client simulates its
// rider (the rider's own player, or the owner of the riding NPC found by its
// RefId), on every 20th update of the game's group, and keeps
// RiddenByComponent truthful: when the rider's player has left the horse's
// area, or nobody simulates the riding NPC, both fields are cleared. A
// ridden horse is marked KeepOwnerOnScopeLeaveTag. Moves go through
// NpcOwnershipTransfer after the walk. Loop thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "halvern/game/GameComponents.hpp"
#include "halvern/game/server/CoarseMonotonicClock.hpp"
#include "halvern/game/server/NpcOwnershipTransfer.hpp"
#include "halvern/game/server/RefIdTable.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::relay::server::vantor {

class RiddenHorseOwnershipSystem final
    : public kelpie::engine::ecs::QuerySystem<api::multiplayer::MetadataComponent,
                                              relay::common::vantor::ecs::components::RiddenByComponent> {
 public:
  static constexpr std::uint64_t kPassInterval = 20;

  RiddenHorseOwnershipSystem(ServerState& state, replication::IReplicationSender& sender,
                             logging::Logger logger, MillisecondClock clock = &CoarseMonotonicMilliseconds);
  void SetClock(MillisecondClock clock) { clock_ = std::move(clock); }

 protected:
  void OnUpdate() override;

 private:
  using Entity = kelpie::engine::ecs::Entity;
  using RiddenBy = relay::common::vantor::ecs::components::RiddenByComponent;
  using OwnerQuery =
      kelpie::engine::ecs::ArchetypeQuery<api::multiplayer::MetadataComponent,
                                          relay::common::vantor::ecs::components::RefIdComponent>;
  struct Record {
    Entity Horse;
    api::FullCellId Cell;
    PlayerId NewOwner;
  };

  void Evaluate(const api::multiplayer::MetadataComponent& metadata, RiddenBy& ridden, const Entity& horse);
  void CollectNpcOwners();
  void FollowNpcRider(const Entity& horse);
  void KeepWithRider(const api::multiplayer::MetadataComponent& metadata, RiddenBy& ridden,
                     const Entity& horse);
  static void ClearRider(RiddenBy& ridden);

  ServerState& state_;
  logging::Logger logger_;
  MillisecondClock clock_;
  logging::LogRateLimiter limiter_;
  NpcOwnershipTransfer transfer_;
  std::vector<Entity> npc_ridden_, tag_additions_;
  std::vector<Record> transfers_;
  RefIdTable<PlayerId> npc_owners_;
  std::unique_ptr<OwnerQuery> owner_query_;
  std::uint64_t updates_ = 0;
};

}  // namespace halvern::relay::server::vantor
