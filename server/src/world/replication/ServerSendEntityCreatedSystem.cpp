/*
 * Announces newly created entities scope by scope to the players concerned. Each update first
 * notes which scopes the entities of its own query are in, then lets the router walk its scopes
 * and runs the base class's update for those with something to tell. The overrides for filter,
 * header and sending supply what differs between world, player, area and cell. The notes are
 * rebuilt on each update, before the router's walk reads them.
 */
#include "halvern/server/world/replication/ServerSendEntityCreatedSystem.hpp"

#include <algorithm>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/server/world/replication/EntityMessageRoute.hpp"

namespace halvern::relay::server::replication {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;

ServerSendEntityCreatedSystem::ServerSendEntityCreatedSystem(mp::INetworkedSnapshotWriter& jobs,
                                                             DeltaSendRouter& router,
                                                             IReplicationSender& sender, ObservedTimes& times,
                                                             logging::Logger logger)
    : SendEntityCreatedSystemBase("ServerSendEntityCreatedSystem", jobs),
      router_(router),
      sender_(sender),
      times_(times),
      logger_(std::move(logger)) {
  // Scope entities go out with their scopes' snapshots, never here, so they
  // keep their tag for good: the walk below passes over their archetypes
  // instead of every area and cell the world holds, each update.
  Filter().WithoutAnyComponents(ecs::Generic<mp::AreaScopeComponent, mp::CellScopeComponent>::Types());
}

void ServerSendEntityCreatedSystem::OnUpdate() {
  auto* own = this->QuerySystem<mp::MetadataComponent>::Query();
  if (own == nullptr || own->GetEntityCount() == 0) return;
  // Where the tagged entities are: a scope that holds none of them is passed
  // over without its query. Entities of the server scope keep their tag for
  // good, so there are nearly always some, in no scope that is sent to.
  tagged_scopes_.clear();
  tagged_in_world_ = false;
  own->ForEachEntity([this](mp::MetadataComponent&, Entity entity) {
    mp::InScopeComponent in_scope;
    if (entity.TryGetComponent(in_scope)) {
      // Keeps each scope once, so the list grows with the number of scopes and not with the number
      // of entities.
      if (std::find(tagged_scopes_.begin(), tagged_scopes_.end(), in_scope.Scope) == tagged_scopes_.end())
        tagged_scopes_.push_back(in_scope.Scope);
    } else {
      tagged_in_world_ = true;
    }
  });
  router_.ForEachScope([this](const SendContext& context) {
    // The world goes by the flag, other scopes by the list. With tagged entities in scopes A and B
    // alone, the world and a scope C are skipped while A and B go on. A non-world context without
    // a scope is not skipped here.
    if (context.Kind == SendContext::kWorld
            ? !tagged_in_world_
            : context.Scope && std::find(tagged_scopes_.begin(), tagged_scopes_.end(), *context.Scope) ==
                                   tagged_scopes_.end())
      return;
    SendEntityCreatedSystemBase::OnUpdate(context);
  });
}

// Starts from the base filter and narrows it to a single scope, so the entities of one scope never
// end up in the packet of another. The world is what is linked to no scope and is no area or cell
// scope itself; for the other kinds a missing scope is an error.
mp::QueryFilter& ServerSendEntityCreatedSystem::SetupFilter(mp::QueryFilter& filter,
                                                            const SendContext& context) {
  SetupBaseFilter(filter);
  if (context.Kind == SendContext::kWorld) {
    filter.WithoutAnyComponents(
        ecs::Generic<mp::InScopeComponent, mp::AreaScopeComponent, mp::CellScopeComponent>::Types());
    return filter;
  }
  if (!context.Scope) throw InvalidOperationException("Nullable object must have a value.");
  filter.HasValue<mp::InScopeComponent, Entity>(*context.Scope);
  return filter;
}

void ServerSendEntityCreatedSystem::CreatePacketHeader(NetDataWriter& writer, const SendContext& context) {
  mp::WriteEntityCreatedHeader(writer, context);
}

void ServerSendEntityCreatedSystem::Send(NetDataWriter& writer, const SendContext& context) {
  IReplicationScopes& scopes = router_.Scopes();
  // World and player entities go to all connected players; the area and cell case below replaces
  // this with the players of its route.
  const std::vector<PlayerId>* players = &scopes.ConnectedPlayers();
  switch (context.Kind) {
    case SendContext::kWorld:
      if (players->empty()) return;
      logger_.Information("Sending global entity creation");
      break;
    case SendContext::kPlayer:
      logger_.Information("Sending player entity creation {PlayerId}", context.Player);
      break;
    default: {
      const EntityMessageRoute route = RouteEntityMessage(scopes, context.Scope, std::nullopt);
      // With nobody in the area or cell nothing is sent, and no time is recorded either.
      if (route.Players == nullptr || route.Players->empty()) return;
      players = route.Players;
      if (context.Kind == SendContext::kArea)
        logger_.Information("Sending area entity creation {AreaId}",
                            context.Scope->GetComponent<mp::AreaScopeComponent>().Area());
      else
        logger_.Information("Sending cell entity creation {CellId}",
                            context.Scope->GetComponent<mp::CellScopeComponent>().Cell());
      break;
    }
  }
  // Stays between the writing of the packet and its sending, the order the snapshot and ownership
  // systems keep as well.
  scopes.FlushInternedStrings();
  sender_.SendToMany(*players, std::nullopt, writer, DeliveryMethod::ReliableOrdered);
  // Recorded for exactly the players the packet went to.
  times_.Record(*players, std::nullopt, router_.CurrentTime());
}

}  // namespace halvern::relay::server::replication
