#pragma once
// The world store's schema and the player id under which the server numbers
// the entities it creates.
#include <memory>

#include "halvern/api/PlayerId.hpp"
#include "halvern/replication/AllComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "kelpie/ecs/Registration.hpp"

namespace halvern::relay::server {

// Registers the replication core's component and tag types, then replays the
// all-component registry (the game's types and their change records) onto the
// same registration object, and creates the process's one schema; the entity
// store is made only after it. Until the mod host's schema manager exists,
// this is what creates it. The schema outlives every instance: a second
// instance in the same process (tests, a rebuilt container) reuses it and
// fails only when another schema is in use.
class WorldSchema {
 public:
  // Without a registry only the core's store types; without `aot` a
  // registration object of its own.
  explicit WorldSchema(const api::multiplayer::AllComponentRegistry* registry = nullptr,
                       kelpie::engine::ecs::NativeAOT* aot = nullptr);
  const kelpie::engine::ecs::EntitySchema& Schema() const noexcept { return *schema_; }

 private:
  const kelpie::engine::ecs::EntitySchema* schema_;
};

class ServerPlayerIdProvider final : public api::multiplayer::IPlayerIdProvider {
 public:
  api::PlayerId GetPlayerId() const override { return api::PlayerId::Server; }
};

}  // namespace halvern::relay::server
