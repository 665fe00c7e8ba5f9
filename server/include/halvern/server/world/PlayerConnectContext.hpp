#pragma once
// What a connecting player is to the player-entity providers, the player
// templates and the subscribers of ServerState::OnPlayerEntityCreated: the
// player, the user it connected as and the server scope entity. A plain
// value; made and used on the loop thread inside the connect work.
#include <cstddef>
#include <string>

#include "halvern/api/PlayerId.hpp"
#include "halvern/native/Guid.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server {

struct PlayerConnectContext {
  api::PlayerId Player;
  native::Guid UserGuid;
  kelpie::engine::ecs::Entity ServerScope;

  // "PlayerConnectContext { Player = <id>, UserGuid = <guid>, ServerScope = <entity> }".
  std::string ToString() const;
  // The entity compares by store, id and revision.
  friend bool operator==(const PlayerConnectContext& a, const PlayerConnectContext& b) noexcept;
  std::size_t Hash() const noexcept;
};

}  // namespace halvern::relay::server

template <>
struct std::hash<halvern::relay::server::PlayerConnectContext> {
  std::size_t operator()(const halvern::relay::server::PlayerConnectContext& c) const noexcept {
    return c.Hash();
  }
};
