#pragma once
// What the world benchmarks' good players use: the area and cell they play
// in, the delta that moves an entity, and the entity one of them owns there.
// Packets are built on the calling thread; OwnEntity runs on the loop.
#include "composedserver/ComposedServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::bench {

inline const api::AreaId kGoodArea("Estmark", true);
inline const api::CellId kGoodCell("3,4", true);

// A client's delta moving `target` to x.
inline transport::NetDataWriter MovePacket(api::multiplayer::NetworkId target, float x) {
  namespace mp = api::multiplayer;
  relay::common::vantor::ecs::components::TransformComponent moved;
  moved.SetPosition({x, 1.0f, 2.0f});
  transport::NetDataWriter w(true, 64);
  api::PutVarUShort(w, mp::CodeValue(mp::RelayMessageCode::EcsDelta));
  w.Put(std::uint32_t{0});
  w.Put(std::uint8_t{7});
  target.Serialize(w);
  moved.WriteDelta(w);
  return w;
}

// A main character of `owner` in the good area, which the owner has entered.
inline api::multiplayer::NetworkId OwnEntity(relay::testing::ComposedServer& server, api::PlayerId owner) {
  return server.OnLoop([&] {
    const auto scope = server.Get<relay::server::ServerState>()->TryGetAreaEntry(kGoodArea)->ScopeEntity;
    return server.Get<api::multiplayer::INetworkedEntityManager>()
        ->CreateNetworkedEntity(*server.Get<api::Store>()->GetId("MainCharacter"), nullptr, scope, owner)
        .id;
  });
}

}  // namespace halvern::bench
