#pragma once
// Announces the networked entities the server created (still tagged
// LocallyCreatedEntityTag): one EcsCreateEntity packet per scope (world,
// each connected player's scope, each area, each cell) to the players of
// that scope (every connected player for the world and player scopes), then
// the tags go with the "Send" group's playback. An entity of a scope that is
// none of these (the server scope) keeps its tag. A scope that holds no tagged
// entity is passed over without its query. Loop thread.
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/replication/SendEntityCreatedSystem.hpp"
#include "halvern/server/world/replication/DeltaSendRouter.hpp"

#include <vector>

namespace halvern::relay::server::replication {

class ServerSendEntityCreatedSystem final : public api::multiplayer::SendEntityCreatedSystemBase {
 public:
  ServerSendEntityCreatedSystem(api::multiplayer::INetworkedSnapshotWriter& jobs, DeltaSendRouter& router,
                                IReplicationSender& sender, ObservedTimes& times, logging::Logger logger);

 protected:
  void OnUpdate() override;
  api::multiplayer::QueryFilter& SetupFilter(api::multiplayer::QueryFilter& filter,
                                             const SendContext& context) override;
  void CreatePacketHeader(NetDataWriter& writer, const SendContext& context) override;
  void Send(NetDataWriter& writer, const SendContext& context) override;

 private:
  DeltaSendRouter& router_;
  IReplicationSender& sender_;
  ObservedTimes& times_;
  logging::Logger logger_;
  // The scopes of this update's tagged entities, and whether any is in none.
  std::vector<kelpie::engine::ecs::Entity> tagged_scopes_;
  bool tagged_in_world_ = false;
};

}  // namespace halvern::relay::server::replication
