#pragma once
// The composed server of the game-wiring tests with what they share: a
// matcher for messages naming an entity, waits counted in world updates,
// a client's delta of one component, an entity's cell scope, the hand-off
// system's clock and the log lines of one template. Test thread; the world
// is read on the loop thread through OnLoop.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "halvern/api/VarInt.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/game/server/VantorServerSystemsRegistrar.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/RelayMessageCode.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "replication/ReplicationServer.hpp"

namespace halvern::relay::server::vantor::test {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;

// A message whose first field is the entity's id (deletions, scope changes).
inline std::function<bool(const ::halvern::relay::testing::ClientMessage&)> Names(mp::NetworkId id) {
  return [=](const ::halvern::relay::testing::ClientMessage& m) {
    auto r = m.Reader();
    return mp::NetworkId::Deserialize(r) == id;
  };
}

struct World {
  ::halvern::relay::testing::ComposedServer server;
  std::shared_ptr<ServerState> state = server.Get<ServerState>();

  explicit World(std::vector<std::pair<std::string, std::string>> settings = {})
      : server(::halvern::relay::testing::ComposedServerOptions{.settings = std::move(settings)}) {}
  explicit World(::halvern::relay::testing::ComposedServerOptions options) : server(std::move(options)) {}

  // The entity of the id, or a null handle (loop thread).
  ecs::Entity Lookup(mp::NetworkId id) {
    ecs::Entity e;
    server.Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(id, e);
    return e;
  }
  bool InScope(mp::NetworkId id, const ecs::Entity& scope) {
    return server.OnLoop([&] {
      ecs::Entity e;
      return server.Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(id, e) &&
             e.GetComponent<mp::InScopeComponent>().Scope == scope;
    });
  }
  const ServerState::CellEntry Cell(const api::FullCellId& cell) {
    EXPECT_TRUE(server.WaitOnLoop([&] { return state->TryGetCellEntry(cell) != nullptr; }));
    return server.OnLoop([&] { return *state->TryGetCellEntry(cell); });
  }
  // Returns once `n` whole world updates have run after the call (each
  // update runs every group, the game's last; work handed to the loop runs
  // between updates).
  void Updates(std::uint32_t n) {
    auto time = server.Get<ServerNetworkTime>();
    const std::uint32_t from = server.OnLoop([&] { return time->GetCurrentTime(); });
    EXPECT_TRUE(server.WaitOnLoop([&] { return time->GetCurrentTime() - from >= n; }));
  }
  // A client's delta of one component of an entity it owns.
  template <class T>
  void SendDelta(::halvern::relay::testing::RelayTestClient& client, api::PlayerId player,
                 mp::NetworkId entity, const T& value) {
    const auto [seen, id] = server.OnLoop([&] {
      return std::make_pair(
          server.Get<ServerNetworkedStateSynchronizer>()->Observed().Newest(player),
          static_cast<std::uint8_t>(
              server.Get<mp::NetworkedComponentRegistry>()->GetNetworkedComponentId<T>().Value));
    });
    transport::NetDataWriter w(true, 64);
    mp::DeltaMessageHeader{seen, mp::NetworkedComponentId(id)}.Write(w);
    entity.Serialize(w);
    value.WriteDelta(w);
    client.Send(w);
  }
  // The cell hand-off system reads this clock (milliseconds) once per update.
  std::shared_ptr<std::atomic<std::int64_t>> FakeHandoffClock(std::int64_t start) {
    auto now = std::make_shared<std::atomic<std::int64_t>>(start);
    server.OnLoop([&] {
      server.Get<VantorServerSystemsRegistrar>()->CellHandoff().SetClock([now] { return now->load(); });
      return 0;
    });
    return now;
  }
};

// The value of component `component` (networked id) that a creation or
// snapshot message carries for `entity`, found after the entity headers by
// its section's first bytes: the id, a count of one, the entity's id.
template <class T>
std::optional<T> SectionValue(const ::halvern::relay::testing::ClientMessage& message, std::uint8_t component,
                              mp::NetworkId entity) {
  transport::NetDataWriter section(true, 16);
  section.Put(component);
  section.Put(std::int32_t{1});
  entity.Serialize(section);
  auto headers = message.Reader();
  mp::NetworkId::Deserialize(headers);
  for (std::int32_t i = 0, n = headers.GetInt(); i < n; ++i) mp::MetadataComponent::Deserialize(headers);
  const auto& bytes = message.Bytes;
  const auto pattern = section.AsSpan();
  auto at = std::search(bytes.begin() + headers.Position(), bytes.end(), pattern.begin(), pattern.end());
  if (at == bytes.end()) return std::nullopt;
  transport::NetDataReader r(bytes);
  r.SetPosition(static_cast<int>(at - bytes.begin()) + static_cast<int>(pattern.size()));
  T value;
  value.Deserialize(r);
  return value;
}

// The captured records of one message template.
inline std::vector<logging::MemorySink::Record> LinesOf(const logging::ScopedLogCapture& capture,
                                                        std::string_view message_template) {
  std::vector<logging::MemorySink::Record> out;
  for (auto& r : capture.Records())
    if (r.message_template == message_template) out.push_back(std::move(r));
  return out;
}

}  // namespace halvern::relay::server::vantor::test
