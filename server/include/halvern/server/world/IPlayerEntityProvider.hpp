#pragma once
// A connecting player's saved entities, restored into the store, its player
// scope entity among them; empty when the player has no save (then the
// templates make new ones). The save module supplies the real one;
// NoPlayerEntityProvider has nothing. Loop thread only.
#include <vector>

#include "halvern/server/world/PlayerConnectContext.hpp"

namespace halvern::relay::server {

class IPlayerEntityProvider {
 public:
  virtual ~IPlayerEntityProvider() = default;
  virtual std::vector<kelpie::engine::ecs::Entity> GetEntities(const PlayerConnectContext& context) = 0;
};

class NoPlayerEntityProvider final : public IPlayerEntityProvider {
 public:
  std::vector<kelpie::engine::ecs::Entity> GetEntities(const PlayerConnectContext&) override { return {}; }
};

}  // namespace halvern::relay::server
