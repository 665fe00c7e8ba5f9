#pragma once
// The world store's schema and the player id under which the server numbers
// the entities it creates.
#include <memory>

#include "halvern/api/PlayerId.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "kelpie/ecs/Registration.hpp"

namespace halvern::relay::server {

// Registers the replication core's component and tag types and creates the
// process's one schema; the entity store is made only after it. Until the mod
// host's schema manager exists (it adds the game's and the mods' types before
// creating the schema), this is what creates it. The schema outlives every
// instance: a second instance in the same process (tests, a rebuilt
// container) reuses it and fails only when another schema is in use.
class WorldSchema {
 public:
  WorldSchema();
  const kelpie::engine::ecs::EntitySchema& Schema() const noexcept { return *schema_; }

 private:
  const kelpie::engine::ecs::EntitySchema* schema_;
};

class ServerPlayerIdProvider final : public api::multiplayer::IPlayerIdProvider {
 public:
  api::PlayerId GetPlayerId() const override { return api::PlayerId::Server; }
};

}  // namespace halvern::relay::server
