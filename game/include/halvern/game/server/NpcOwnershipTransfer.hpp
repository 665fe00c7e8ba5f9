#pragma once
// The ownership step of the NPC rule systems (combat, ridden horse, summon):
// the new owner is written into the entity's MetadataComponent (no change
// mark) and announced with EcsChangeOwnership (9: new owner, one id),
// ReliableOrdered after the interned-string flush, to the players of the
// entity's cell and to the previous owner when it is still connected and
// not among them. Nothing moves for a dead entity, a cell without an entry,
// or a new owner that is neither the server nor a connected player, so no
// entity passes to a player who has left. Loop thread; one reused writer.
#include <cstdint>

#include "halvern/api/FullCellId.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "halvern/server/world/replication/ReplicationSender.hpp"
#include "halvern/transport/NetDataWriter.hpp"
#include "kelpie/ecs/Entity.hpp"

namespace halvern::relay::server::vantor {

class NpcOwnershipTransfer {
 public:
  enum class Kind : std::uint8_t { Moved, Dead, NoCellEntry, OwnerGone };
  struct Result {
    Kind Outcome;
    PlayerId Previous;  // the owner before the move (Moved only)
  };

  NpcOwnershipTransfer(ServerState& state, replication::IReplicationSender& sender)
      : state_(state), sender_(sender) {}

  Result Transfer(const kelpie::engine::ecs::Entity& npc, PlayerId new_owner, const api::FullCellId& cell);
  // A move refused for a missing cell entry or a gone player: one limited
  // Warning per second for the player `source`; a dead entity is quiet.
  static void LogNotMoved(const logging::Logger& logger, logging::LogRateLimiter& limiter, PlayerId source,
                          Kind outcome, api::multiplayer::NetworkId id, PlayerId new_owner,
                          const api::FullCellId& cell);

 private:
  ServerState& state_;
  replication::IReplicationSender& sender_;
  transport::NetDataWriter writer_{true, 64};
};

}  // namespace halvern::relay::server::vantor
