// The composed server running, as the executable runs it, with a test client
// over loopback: a client's Transform delta for the main character it owns
// reaches the world with change tracking; one for another player's, or with a
// server time not reached yet, is dropped.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "composedserver/ComposedServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/game/registration/VantorComponentLists.hpp"
#include "halvern/game/registration/VantorConfigurationExtensions.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"
#include "relayclient/RelayTestClient.hpp"

namespace halvern::relay::server::vantor {
namespace {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using namespace relay::common::vantor::ecs::components;
using namespace std::chrono_literals;

using RunningServer = ::halvern::relay::testing::ComposedServer;

TEST(ComposedServerEndToEnd, ClientTransformDeltaForItsOwnEntityAppliesWithChangeTracking) {
  RunningServer server;
  ASSERT_TRUE(server.WaitRunning());
  testing::RelayTestClient client;
  ConnectionTicket ticket;
  ASSERT_TRUE(server.Get<ConnectionTicketStore>()->TryAdmit(native::Guid::NewGuid(), ticket));
  client.Connect(server.Port(), ticket);
  auto welcome = client.WaitWelcome();
  ASSERT_TRUE(welcome.has_value());
  const api::PlayerId me = welcome->Player;

  // The world's clock has run a few updates (its system joins with the world state).
  for (int i = 0; i < 5; ++i) server.Get<ServerNetworkTime>()->Advance();

  // The server creates a main character for the client and one for somebody else.
  auto made = server.OnLoop([&] {
    auto store = server.Get<api::Store>();
    auto manager = server.Get<mp::INetworkedEntityManager>();
    const api::ArchetypeId archetype = *store->GetId("MainCharacter");
    return std::make_pair(
        manager->CreateNetworkedEntity(archetype, nullptr, std::nullopt, me),
        manager->CreateNetworkedEntity(archetype, nullptr, std::nullopt, api::PlayerId(900)));
  });

  // A client is taken to have seen no later time than the server sent it:
  // the deltas go once the server sent this client something as of the 5.
  auto sync = server.Get<ServerNetworkedStateSynchronizer>();
  ASSERT_TRUE(server.WaitOnLoop([&] { return sync->Observed().Newest(me) >= 5; }));

  TransformComponent moved;
  moved.SetPosition({12.0f, -4.0f, 7.5f});
  TransformComponent turned;
  turned.SetRotation(1.0f);
  // last_observed: the server time the client last saw.
  auto send_delta = [&](mp::NetworkId target, const TransformComponent& value, std::uint32_t last_observed) {
    transport::NetDataWriter w;
    mp::DeltaMessageHeader{last_observed, mp::NetworkedComponentId(7)}.Write(w);  // TransformComponent's id
    target.Serialize(w);
    value.WriteDelta(w);
    client.Send(w);
  };
  send_delta(made.second.id, moved, 3);
  // A time the server has not reached yet: dropped whole.
  send_delta(made.first.id, turned, 100);
  send_delta(made.first.id, moved, 3);

  struct Seen {
    float mine_x = 0, other_x = 0, mine_rotation = 0;
    std::uint32_t stamp = 0;
    bool applied = false;
  };
  Seen seen;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    seen = server.OnLoop([&] {
      Seen s;
      s.mine_x = made.first.entity.GetComponent<TransformComponent>().Position().X;
      s.other_x = made.second.entity.GetComponent<TransformComponent>().Position().X;
      s.mine_rotation = made.first.entity.GetComponent<TransformComponent>().Rotation();
      s.stamp = made.first.entity.GetComponent<TransformComponent::ChangeComponent>().PositionLastChanged;
      s.applied = s.mine_x != 0.0f;
      return s;
    });
    if (seen.applied) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(seen.applied);
  EXPECT_NEAR(seen.mine_x, 12.0f, 0.05f);
  // Stamped with the time the client had seen (the server's clock is at 5).
  EXPECT_EQ(seen.stamp, 3u);
  // Sent before, so handled before: another player's entity stays as it was,
  // and so does what came with a time from the future.
  EXPECT_EQ(seen.other_x, 0.0f);
  EXPECT_EQ(seen.mine_rotation, 0.0f);

  client.Close();
}

}  // namespace
}  // namespace halvern::relay::server::vantor
