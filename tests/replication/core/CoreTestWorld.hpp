/*
 * Gives replication tests a real NetworkedEntityManager on top of a small entity store. The
 * manager calls back into TestWorld::Create whenever it needs an entity; Create applies the
 * archetype's fill, then the caller's, and creates the entity from the batch. Tests normally go
 * through Scope and Thing, which pass the archetype, scope and owner to the manager.
 */
#pragma once
// The one schema of this test program and a small world: archetypes are
// plain fill functions keyed by id, standing in for the world store.
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/NetworkedWorldTypes.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace halvern::api::multiplayer::test {

namespace ecs = kelpie::engine::ecs;

inline void EnsureSchema() {
  static std::once_flag once;
  static ecs::NativeAOT aot;
  // Types must be registered before the schema is built from them, and this happens once however
  // many worlds a test program creates.
  std::call_once(once, [] {
    RegisterNetworkedWorldTypes(aot);
    ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  });
}

struct ServerIds final : IPlayerIdProvider {
  PlayerId GetPlayerId() const override { return PlayerId::Server; }
};

// Archetype ids of the test world.
inline constexpr ArchetypeId kThing{10};
inline constexpr ArchetypeId kAreaScope{11};
inline constexpr ArchetypeId kCellScope{12};
inline constexpr ArchetypeId kServerScope{13};

class TestWorld {
 public:
  // The comma expression runs EnsureSchema before StoreHolder's constructor, so the schema exists
  // by the time the EntityStore inside it is built.
  TestWorld() : store_((EnsureSchema(), nullptr)) {
    archetypes_[kThing.Value()] = [](ecs::CreateEntityBatch&) {};
    archetypes_[kAreaScope.Value()] = [](ecs::CreateEntityBatch& b) { b.AddTag<ScopeEntityTag>(); };
    archetypes_[kCellScope.Value()] = [](ecs::CreateEntityBatch& b) { b.AddTag<ScopeEntityTag>(); };
    archetypes_[kServerScope.Value()] = [](ecs::CreateEntityBatch& b) {
      b.AddTag<ScopeEntityTag>();
      b.AddTag<ServerScopeTag>();
    };
  }

  ecs::EntityStore& Store() { return store_.value; }
  NetworkedEntityManager& Manager() { return manager_; }
  int CreatedLocally() const { return created_locally_; }

  // A local scope entity of the given archetype; cells link to their area.
  Entity Scope(ArchetypeId archetype, std::optional<Entity> parent_area = std::nullopt) {
    return manager_
        .CreateNetworkedEntity(
            archetype,
            [&](ecs::CreateEntityBatch& b) {
              if (parent_area) b.Add(InParentAreaScopeComponent{*parent_area});
            },
            std::nullopt, std::nullopt)
        .entity;
  }
  Entity Thing(std::optional<Entity> scope, std::optional<PlayerId> owner = std::nullopt) {
    return manager_.CreateNetworkedEntity(kThing, nullptr, scope, owner).entity;
  }

 private:
  struct StoreHolder {
    explicit StoreHolder(std::nullptr_t) {}
    ecs::EntityStore value;
  };

  Entity Create(ArchetypeId archetype, const EntityBatchFill& fill, bool created_locally) {
    auto it = archetypes_.find(archetype.Value());
    if (it == archetypes_.end()) {
      throw ArgumentException("Archetype with ID " + std::to_string(archetype.Value()) +
                              " is not registered.");
    }
    // Taken after the archetype lookup, so an unknown id throws with no batch to give back. If a
    // fill throws later, the batch is returned to the store before the exception goes on.
    ecs::CreateEntityBatch& batch = store_.value.Batch(true);
    try {
      it->second(batch);
      if (fill) fill(batch);
    } catch (...) {
      store_.value.ReturnBatch(batch);
      throw;
    }
    if (created_locally) ++created_locally_;
    return batch.CreateEntity();
  }

  StoreHolder store_;
  std::unordered_map<std::uint8_t, std::function<void(ecs::CreateEntityBatch&)>> archetypes_;
  ServerIds ids_;
  int created_locally_ = 0;
  // Declared last because it uses store_ and ids_, and its callback reaches the other members
  // through this. The callback keeps that address, so a TestWorld must not be moved.
  NetworkedEntityManager manager_{
      store_.value,
      [this](ArchetypeId a, const EntityBatchFill& f, bool local) { return Create(a, f, local); }, ids_};
};

}  // namespace halvern::api::multiplayer::test
