#pragma once
// Deletes summons that have lost their reason to exist (owner gone, expired
// on the millisecond clock, dead, master gone or dead), naming the reason in
// the log, and hands the others to the player who simulates their master:
// an NPC master's owner wherever the summon is, a player master when that
// player is in the summon's area (such a summon is marked
// KeepOwnerOnScopeLeaveTag). Every 20th update of the game's group, nothing
// when no summon exists. Deletions go through the command buffer, which the
// group plays back after its systems; moves through NpcOwnershipTransfer.
// Loop thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

// The owner of an NPC master and whether it is dead.
struct NpcMaster {
  PlayerId Owner;
  bool IsDead = false;

  friend bool operator==(const NpcMaster&, const NpcMaster&) = default;
  // "NpcMaster { Owner = <player>, IsDead = True|False }".
  std::string ToString() const;
};

class SummonLifetimeSystem final
    : public kelpie::engine::ecs::QuerySystem<api::multiplayer::MetadataComponent,
                                              relay::common::vantor::ecs::components::SummonedByComponent> {
 public:
  static constexpr std::uint64_t kPassInterval = 20;

  SummonLifetimeSystem(ServerState& state, replication::IReplicationSender& sender, logging::Logger logger,
                       MillisecondClock clock = &CoarseMonotonicMilliseconds);
  void SetClock(MillisecondClock clock) { clock_ = std::move(clock); }

  // Whether the player is in the area of the summon's cell.
  bool MasterInArea(const kelpie::engine::ecs::Entity& summon, PlayerId player) const;

 protected:
  void OnUpdate() override;

 private:
  using Entity = kelpie::engine::ecs::Entity;
  using SummonedBy = relay::common::vantor::ecs::components::SummonedByComponent;
  using MasterQuery =
      kelpie::engine::ecs::ArchetypeQuery<api::multiplayer::MetadataComponent,
                                          relay::common::vantor::ecs::components::RefIdComponent,
                                          relay::common::vantor::ecs::components::VitalsComponent>;
  struct Deletion {
    Entity Summon;
    std::string_view Reason;
  };
  struct Move {
    Entity Summon;
    PlayerId NewOwner;
  };

  void CollectNpcMasters();
  void Decide(const api::multiplayer::MetadataComponent& metadata, const SummonedBy& summoned,
              const Entity& summon);
  bool Connected(PlayerId player) const;
  void TransferSummon(const Entity& summon, PlayerId new_owner);

  ServerState& state_;
  logging::Logger logger_;
  MillisecondClock clock_;
  logging::LogRateLimiter limiter_;
  NpcOwnershipTransfer transfer_;
  RefIdTable<NpcMaster> npc_masters_;
  std::vector<Deletion> deletions_;
  std::vector<Move> transfers_;
  std::vector<Entity> tag_additions_;
  std::unique_ptr<MasterQuery> master_query_;
  std::int64_t now_ = 0;
  std::uint64_t updates_ = 0;
};

}  // namespace halvern::relay::server::vantor
