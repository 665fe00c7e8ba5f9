#pragma once
// Where networked entities are born, change scope and die. Entities the
// server creates get ids (PlayerId::Server, 1), (PlayerId::Server, 2) ...;
// ids are never reused, so a deleted id needs no record: a late message about
// it finds no entity. OnEntityDelete fires whenever a replicated entity
// leaves the players' view, while the entity is still readable. Loop thread
// only, apart from subscribing to OnEntityDelete.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "halvern/api/ArchetypeId.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/native/Event.hpp"
#include "halvern/replication/NetworkId.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::api::multiplayer {

using kelpie::engine::ecs::CommandBuffer;
using kelpie::engine::ecs::CreateEntityBatch;
using kelpie::engine::ecs::EntityStore;

// The player id under which this process numbers the entities it creates.
class IPlayerIdProvider {
 public:
  virtual ~IPlayerIdProvider() = default;
  virtual PlayerId GetPlayerId() const = 0;
};

// Adds the caller's components to the entity being built.
using EntityBatchFill = std::function<void(CreateEntityBatch&)>;
// The world store's archetype creation: (archetype, fill, created locally).
using CreateArchetypeEntity = std::function<Entity(ArchetypeId, const EntityBatchFill&, bool)>;

struct CreatedNetworkedEntity {
  Entity entity;
  NetworkId id;
};

class INetworkedEntityManager {
 public:
  virtual ~INetworkedEntityManager() = default;
  virtual NetworkId NextNetworkId() = 0;
  virtual CreatedNetworkedEntity CreateNetworkedEntity(ArchetypeId archetype, const EntityBatchFill& init,
                                                       std::optional<Entity> scope,
                                                       std::optional<PlayerId> owner) = 0;
  virtual std::optional<Entity> CreateRemoteNetworkedEntity(const MetadataComponent& metadata,
                                                            std::optional<Entity> scope) = 0;
  virtual bool TryGetEntityByNetworkId(NetworkId id, Entity& entity) = 0;
  // Makes the storage of a peer's entities of the archetype in a scope
  // before the first one comes (true when made now); false where the
  // manager creates through no world store.
  virtual bool PrepareRemoteStorage(ArchetypeId /*archetype*/) { return false; }
  virtual void MoveToScope(const Entity& entity, std::optional<Entity> scope) = 0;
  virtual void DeleteHeldBy(const Entity& entity) = 0;
  virtual void DeleteEntities(std::span<const Entity> entities, bool silent) = 0;
  virtual bool TryDeleteEntity(std::int32_t entity_id) = 0;
  virtual void DeleteScopeEntity(const Entity& scope) = 0;
  virtual halvern::Event<NetworkId, Entity>& OnEntityDelete() = 0;
};

class NetworkedEntityManager final : public INetworkedEntityManager {
 public:
  // Creates through the world store's archetypes.
  NetworkedEntityManager(Store& world, const IPlayerIdProvider& player_id_provider,
                         logging::Logger logger = DefaultLogger());
  // Creates through any archetype creation over the entity store.
  NetworkedEntityManager(EntityStore& store, CreateArchetypeEntity create_entity,
                         const IPlayerIdProvider& player_id_provider,
                         logging::Logger logger = DefaultLogger());
  ~NetworkedEntityManager() override;
  NetworkedEntityManager(const NetworkedEntityManager&) = delete;
  NetworkedEntityManager& operator=(const NetworkedEntityManager&) = delete;

  NetworkId NextNetworkId() override;
  // A local entity: a new id, MetadataComponent, the scope link when given,
  // LocallyCreatedEntityTag, then init. A missing owner is this side's player.
  CreatedNetworkedEntity CreateNetworkedEntity(ArchetypeId archetype, const EntityBatchFill& init,
                                               std::optional<Entity> scope,
                                               std::optional<PlayerId> owner) override;
  // An entity a peer announced, under the peer's id. An id that already
  // names an entity is refused (logged, nothing created): the first keeps it.
  std::optional<Entity> CreateRemoteNetworkedEntity(const MetadataComponent& metadata,
                                                    std::optional<Entity> scope) override;
  // Through the world store (the first constructor), for a scope's entities.
  bool PrepareRemoteStorage(ArchetypeId archetype) override;
  // True for exactly one entity with the id; several are logged and refused.
  bool TryGetEntityByNetworkId(NetworkId id, Entity& entity) override;
  // For the clients a deletion in the old scope and a creation in the new one;
  // the entity keeps its id, archetype and owner.
  void MoveToScope(const Entity& entity, std::optional<Entity> scope) override;
  // Deletes everything that hangs off the entity, deepest first, not the entity.
  void DeleteHeldBy(const Entity& entity) override;
  // Silent: no OnEntityDelete for these.
  void DeleteEntities(std::span<const Entity> entities, bool silent) override;
  bool TryDeleteEntity(std::int32_t entity_id) override;
  // A scope entity and what it holds, without OnEntityDelete for any of them.
  void DeleteScopeEntity(const Entity& scope) override;
  halvern::Event<NetworkId, Entity>& OnEntityDelete() override { return on_entity_delete_; }

  // True without a scope, or when the scope is not server-only.
  static bool IsReplicated(const std::optional<Entity>& scope);
  // True when some entity links to the entity as its scope or parent area.
  static bool Holds(const Entity& entity);
  // Depth first: the dependants of each dependant come before it; each once.
  static void Collect(const Entity& entity, std::vector<Entity>& found,
                      std::unordered_set<std::int32_t>& visited);

  std::uint32_t LastSequence() const noexcept { return sequence_; }

  static logging::Logger DefaultLogger();

 private:
  void OnEntityDeleteHandler(const Entity& entity);
  // What a peer's entity holds beside its archetype's own components.
  static void FillRemote(CreateEntityBatch& batch, const MetadataComponent& metadata,
                         const std::optional<Entity>& scope);
  // Deletes the ids through a pooled command buffer played back at once. A
  // buffer per batch, since delete handlers may start nested deletions.
  void DeleteIds(std::span<const std::int32_t> ids);

  EntityStore& store_;
  Store* world_ = nullptr;  // the world store, when created through it
  CreateArchetypeEntity create_entity_;
  const IPlayerIdProvider& player_id_provider_;
  logging::Logger logger_;
  halvern::Event<NetworkId, Entity> on_entity_delete_;
  std::uint32_t sequence_ = 0;
  int silent_deletions_ = 0;
  halvern::EventToken store_subscription_;
};

}  // namespace halvern::api::multiplayer
