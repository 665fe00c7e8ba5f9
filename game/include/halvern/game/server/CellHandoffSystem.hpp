#pragma once
// Moves a networked entity from one cell scope to another when its owner
// says it went there: an explicit CellHandoffTargetComponent, or an exterior
// grid position in ParentCellComponent that stayed the same for 1,500 ms.
// Players seeing only the destination get EcsCreateEntity (7), those seeing
// only the source EcsDeleteEntity (8), those seeing both EcsChangeScope
// (11); an entity that may pass on entering goes to the destination's
// master (EcsChangeOwnership, 9). All ReliableOrdered, after the
// interned-string flush. A target is taken only from an owner that has the
// destination cell active, and no entity moves twice within 1,500 ms; each
// refusal costs at most one line per second per player. Loop thread.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "halvern/game/GameComponents.hpp"
#include "halvern/game/server/CoarseMonotonicClock.hpp"
#include "halvern/game/server/PendingHandoff.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "halvern/server/world/replication/ReplicationSender.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::relay::server::vantor {

class CellHandoffSystem final
    : public kelpie::engine::ecs::QuerySystem<api::multiplayer::MetadataComponent,
                                              relay::common::vantor::ecs::components::ParentCellComponent> {
 public:
  static constexpr std::int64_t kSpacingMilliseconds = 1500;

  CellHandoffSystem(ServerState& state, api::multiplayer::NetworkedComponentJobRegistry& jobs,
                    api::multiplayer::INetworkedEntityManager& entities,
                    replication::IReplicationSender& sender, logging::Logger logger,
                    MillisecondClock clock = &CoarseMonotonicMilliseconds);

  // Tests drive the spacing with their own clock (loop thread).
  void SetClock(MillisecondClock clock) { clock_ = std::move(clock); }

 protected:
  void OnUpdate() override;

 private:
  using Entity = kelpie::engine::ecs::Entity;
  using ParentCell = relay::common::vantor::ecs::components::ParentCellComponent;

  // The entity's scope and target: its row in their columns, null when its
  // archetype has none.
  void CollectHandoff(const api::multiplayer::MetadataComponent& metadata, ParentCell& parent,
                      const Entity& entity, const api::multiplayer::InScopeComponent* in_scope,
                      relay::common::vantor::ecs::components::CellHandoffTargetComponent* target);
  void Move(const PendingHandoff& handoff);
  void SendCreate(const Entity& entity, const ServerState::CellEntry& destination);
  void TransferOwnership(const Entity& entity, const ServerState::CellEntry& destination);
  // The entity of the destination's scope that carries the moving entity's ref id.
  std::optional<Entity> HoldsSameRef(const Entity& scope, const Entity& entity) const;
  bool RecentlyMoved(std::int32_t id) const;
  // The cell of a scope entity, or null when it is none; kept for the pass,
  // since the entities of one cell share their scope and nothing in the walk
  // changes a scope.
  const api::FullCellId* ScopeCell(const Entity& scope);
  void Send(const std::vector<PlayerId>& players);

  ServerState& state_;
  api::multiplayer::NetworkedComponentJobRegistry& jobs_;
  api::multiplayer::INetworkedEntityManager& entities_;
  replication::IReplicationSender& sender_;
  logging::Logger logger_;
  MillisecondClock clock_;
  logging::LogRateLimiter refusals_;

  std::vector<PendingHandoff> pending_;
  std::vector<PlayerId> gained_, lost_, kept_;
  transport::NetDataWriter writer_{true, 64};
  // Each entry keeps the number of the update that last visited its entity,
  // so the unvisited ones are forgotten without a set built every update,
  // and the entity's revision, so that a later entity on the same id does
  // not inherit it.
  struct Candidate {
    std::int64_t since;
    api::FullCellId cell;
    std::uint64_t seen;
    std::int16_t revision;
  };
  struct LastMove {
    std::int64_t at;
    std::uint64_t seen;
    std::int16_t revision;
  };
  std::unordered_map<std::int32_t, Candidate> exterior_candidates_;
  std::unordered_map<std::int32_t, LastMove> last_handoff_;
  std::uint64_t update_ = 0;
  std::shared_ptr<kelpie::engine::ecs::QueryFilter> tagged_;
  std::int64_t now_ = 0;
  Entity pass_scope_;
  const api::FullCellId* pass_cell_ = nullptr;
  api::FullCellId pass_cell_value_;
};

}  // namespace halvern::relay::server::vantor
