#pragma once
// The composed server for the end-to-end replication tests: the shared
// composed-server fixture, started with optional extra settings.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "composedserver/ComposedServer.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"

namespace halvern::relay::server::vantor::test {

using namespace std::chrono_literals;
using ::halvern::relay::testing::FreeUdpPort;

class ReplicationServer : public ::halvern::relay::testing::ComposedServer {
 public:
  explicit ReplicationServer(std::vector<std::pair<std::string, std::string>> settings = {})
      : ComposedServer(::halvern::relay::testing::ComposedServerOptions{.settings = std::move(settings)}) {}
};

// A creation or snapshot message naming the entity in its records (and the
// scope, when given).
inline std::function<bool(const ::halvern::relay::testing::ClientMessage&)> Announces(
    api::multiplayer::NetworkId id, std::optional<api::multiplayer::NetworkId> scope = {}) {
  return [=](const ::halvern::relay::testing::ClientMessage& m) {
    auto r = m.Reader();
    const auto sent_scope = api::multiplayer::NetworkId::Deserialize(r);
    if (scope && sent_scope != *scope) return false;
    const std::int32_t count = r.GetInt();
    for (std::int32_t i = 0; i < count; ++i)
      if (api::multiplayer::MetadataComponent::Deserialize(r).NetId() == id) return true;
    return false;
  };
}

}  // namespace halvern::relay::server::vantor::test
