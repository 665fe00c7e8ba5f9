#pragma once
// The templates of a new player (one without a save): the scope template
// makes its player scope entity (of the Player archetype; ServerState
// checks), then each player template adds the entities of one kind through
// the builder, in container registration order. Loop thread only.
#include "halvern/server/world/PlayerConnectContext.hpp"
#include "halvern/server/world/PlayerTemplateBuilder.hpp"

namespace halvern::relay::server {

class IPlayerScopeTemplate {
 public:
  virtual ~IPlayerScopeTemplate() = default;
  virtual kelpie::engine::ecs::Entity Create(const PlayerConnectContext& context) = 0;
};

class IPlayerTemplate {
 public:
  virtual ~IPlayerTemplate() = default;
  virtual void Create(PlayerTemplateBuilder& builder) = 0;
};

}  // namespace halvern::relay::server
