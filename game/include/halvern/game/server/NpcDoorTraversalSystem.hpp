#pragma once
// Turns what an NPC's owner reports at a load door (DoorFollowComponent:
// Followed, Stayed, Left) into server state. While the owner has left the
// NPC's cell and the verdict is open, the NPC carries LoadDoorTraversalTag;
// an NPC that went through a door is settled once the cell hand-off brought
// it to a known cell, and deleted when no destination shows up on two
// evaluations in a row; otherwise the traversal is settled (tag removed,
// report reset to Unknown). A light check runs on every update, the
// evaluation on every 20th. A result outside the enumeration settles the NPC
// with one limited Warning per second for its owner. Loop thread; the
// area-join handler runs where ServerState raises it (the loop thread).
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "halvern/game/GameComponents.hpp"
#include "halvern/game/server/CoarseMonotonicClock.hpp"
#include "halvern/game/server/EntityIdTable.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::relay::server::vantor {

class NpcDoorTraversalSystem final
    : public kelpie::engine::ecs::QuerySystem<api::multiplayer::MetadataComponent,
                                              relay::common::vantor::ecs::components::DoorFollowComponent> {
 public:
  static constexpr std::uint64_t kPassInterval = 20;

  NpcDoorTraversalSystem(ServerState& state, logging::Logger logger,
                         MillisecondClock clock = &CoarseMonotonicMilliseconds);
  ~NpcDoorTraversalSystem() override;
  void SetClock(MillisecondClock clock) { clock_ = std::move(clock); }

  void OnPlayerJoinedAreaHandler(PlayerId player, const api::AreaId& area);

 protected:
  void OnUpdate() override;

 private:
  using Entity = kelpie::engine::ecs::Entity;
  using DoorFollow = relay::common::vantor::ecs::components::DoorFollowComponent;
  struct Seen {};

  void NoteLeftHandoff(const DoorFollow& door, const Entity& npc);
  void Evaluate(const api::multiplayer::MetadataComponent& metadata, const DoorFollow& door,
                const Entity& npc);
  void EvaluateLeft(const Entity& npc, api::multiplayer::NetworkId id, PlayerId owner, PlayerId followed);
  void Settle(const Entity& npc);
  std::int32_t AreaJoins(PlayerId player) const;
  static bool HasHandoffTarget(const Entity& npc);

  ServerState& state_;
  logging::Logger logger_;
  MillisecondClock clock_;
  logging::LogRateLimiter limiter_;
  EventToken joined_token_;
  std::unordered_map<PlayerId, std::int32_t> area_joins_;
  EntityIdTable<std::int32_t> wait_start_;
  EntityIdTable<Seen> left_with_target_, left_without_target_;
  std::vector<Entity> traversing_, settled_, clear_target_, delete_;
  std::uint64_t updates_ = 0;
  std::uint64_t pass_ = 0;  // the number of the last evaluation
};

}  // namespace halvern::relay::server::vantor
