#pragma once
// Decides which player simulates an NPC that can fight, on every 20th update
// of the game's group. An NPC in combat is marked KeepOwnerOnScopeLeaveTag
// (unmarked when the fight ends); a server-held NPC passes to its cell's
// master; an NPC that starts fighting a player's main character passes to
// that player when it has the cell active; an NPC whose owner left its cell
// passes to its target's owner (in combat, when in the cell) or to the
// master (the server when none). Ridden NPCs, summons and NPCs passing a
// load door are left alone. Moves go through NpcOwnershipTransfer after the
// walk; a master or candidate who is not connected never gets one. Loop
// thread.
#include <cstdint>
#include <vector>

#include "halvern/game/GameComponents.hpp"
#include "halvern/game/server/CoarseMonotonicClock.hpp"
#include "halvern/game/server/NpcOwnershipTransfer.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::relay::server::vantor {

class NpcCombatOwnershipSystem final
    : public kelpie::engine::ecs::QuerySystem<api::multiplayer::MetadataComponent,
                                              relay::common::vantor::ecs::components::CombatTargetComponent> {
 public:
  static constexpr std::uint64_t kPassInterval = 20;

  NpcCombatOwnershipSystem(ServerState& state, api::multiplayer::INetworkedEntityManager& entities,
                           replication::IReplicationSender& sender, logging::Logger logger,
                           MillisecondClock clock = &CoarseMonotonicMilliseconds);
  void SetClock(MillisecondClock clock) { clock_ = std::move(clock); }

 protected:
  void OnUpdate() override;

 private:
  using Entity = kelpie::engine::ecs::Entity;
  using CombatTarget = relay::common::vantor::ecs::components::CombatTargetComponent;
  struct Record {
    Entity Npc;
    api::FullCellId Cell;
    PlayerId NewOwner;
  };

  void Evaluate(const api::multiplayer::MetadataComponent& metadata, const CombatTarget& target,
                const Entity& npc);
  // The owner of the entity the NPC fights, when a player owns it (and, for
  // the character form, when it is a player's main character).
  bool TryGetTargetPlayer(const CombatTarget& target, bool main_character, PlayerId& player);
  PlayerId ConnectedOrServer(PlayerId player) const;

  ServerState& state_;
  api::multiplayer::INetworkedEntityManager& entities_;
  logging::Logger logger_;
  MillisecondClock clock_;
  logging::LogRateLimiter limiter_;
  NpcOwnershipTransfer transfer_;
  std::vector<Entity> tag_additions_, tag_removals_;
  std::vector<Record> transfers_;
  std::uint64_t updates_ = 0;
};

}  // namespace halvern::relay::server::vantor
