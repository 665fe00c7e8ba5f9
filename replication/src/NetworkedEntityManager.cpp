/*
 * Creates, finds, moves and deletes entities that carry a MetadataComponent, and keeps the store's
 * index from NetworkId to entity usable by refusing a second remote entity under one id. Local
 * creation tags the entity with LocallyCreatedEntityTag, the tag that SendEntityCreatedSystemBase
 * filters on; remote creation leaves it off. Deletions go through the store's command buffer and
 * come back through the store's delete event, where OnEntityDeleteHandler raises on_entity_delete_
 * unless silent_deletions_ is above zero. Scopes are links from an entity to its holder, so
 * deleting a holder by id first gathers and deletes what links to it.
 */
#include "halvern/replication/NetworkedEntityManager.hpp"

#include <string>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/ClientInputLog.hpp"

namespace halvern::api::multiplayer {

namespace ecs = kelpie::engine::ecs;
using ecs::Entities;

namespace {
// The entities linking to target through TLink, copied: the index view does
// not survive further index reads.
template <class TLink>
std::vector<Entity> LinksTo(const Entity& target) {
  std::vector<Entity> result;
  for (Entity e : ecs::IndexExtensions::GetIncomingLinks<TLink>(target)) result.push_back(e);
  return result;
}

// Raises the counter for the lifetime of the object, also when an exception leaves the block. A
// counter rather than a flag lets scopes nest: an inner scope that ends, or one built with active
// false, does not switch off the silence of an outer one.
struct SilentScope {
  int& counter;
  explicit SilentScope(int& c, bool active) : counter(c), active_(active) {
    if (active_) ++counter;
  }
  ~SilentScope() {
    if (active_) --counter;
  }
  bool active_;
};
}  // namespace

logging::Logger NetworkedEntityManager::DefaultLogger() {
  return logging::GetLogger("Halvern.Api.Multiplayer.ECS.Managers.NetworkedEntityManager");
}

NetworkedEntityManager::NetworkedEntityManager(Store& world, const IPlayerIdProvider& player_id_provider,
                                               logging::Logger logger)
    : NetworkedEntityManager(
          world.EntityStore(),
          [&world](ArchetypeId archetype, const EntityBatchFill& fill, bool created_locally) {
            return world.CreateEntity(
                archetype,
                [&fill](EntityBuilder& builder) {
                  // An empty fill is allowed and adds nothing to the batch.
                  if (fill) fill(builder.Batch());
                },
                created_locally ? 1 : 0);
          },
          player_id_provider, std::move(logger)) {
  // Only this constructor sets world_; a manager built straight from an EntityStore keeps it null,
  // and PrepareRemoteStorage then returns false.
  world_ = &world;
}

NetworkedEntityManager::NetworkedEntityManager(EntityStore& store, CreateArchetypeEntity create_entity,
                                               const IPlayerIdProvider& player_id_provider,
                                               logging::Logger logger)
    : store_(store),
      create_entity_(std::move(create_entity)),
      player_id_provider_(player_id_provider),
      logger_(std::move(logger)) {
  // The handler captures this, so the manager must stay at one address and the destructor has to
  // remove the subscription; otherwise the store would call into a destroyed object.
  store_subscription_ = store_.OnEntityDelete.Add([this](Entity entity) { OnEntityDeleteHandler(entity); });
}

NetworkedEntityManager::~NetworkedEntityManager() { store_.OnEntityDelete.Remove(store_subscription_); }

// Pairs a local counter with the player id, so two players that both reach sequence 5 still
// produce different ids.
NetworkId NetworkedEntityManager::NextNetworkId() {
  ++sequence_;
  return NetworkId(sequence_, player_id_provider_.GetPlayerId());
}

// Without an owner, the entity belongs to the player whose id is part of the new NetworkId. The
// metadata, scope link and tag enter the creation batch before init runs.
CreatedNetworkedEntity NetworkedEntityManager::CreateNetworkedEntity(ArchetypeId archetype,
                                                                     const EntityBatchFill& init,
                                                                     std::optional<Entity> scope,
                                                                     std::optional<PlayerId> owner) {
  const NetworkId id = NextNetworkId();
  const MetadataComponent metadata(id, archetype, owner.value_or(id.Player));
  Entity entity = create_entity_(
      archetype,
      [&](CreateEntityBatch& batch) {
        batch.Add(metadata);
        if (scope) batch.Add(InScopeComponent{*scope});
        batch.AddTag<LocallyCreatedEntityTag>();
        if (init) init(batch);
      },
      true);
  logger_.Debug("Network entity {Archetype} {NetId} created (locally)", archetype, id);
  return {entity, id};
}

// Unlike local creation this adds no LocallyCreatedEntityTag, so the entity is not picked up for
// announcement again. Returns nullopt, and creates nothing, when the id is already taken.
std::optional<Entity> NetworkedEntityManager::CreateRemoteNetworkedEntity(const MetadataComponent& metadata,
                                                                          std::optional<Entity> scope) {
  const NetworkId id = metadata.NetId();
  const Entities existing = ecs::IndexExtensions::ComponentIndex<MetadataComponent>(store_)[id];
  if (existing.Count() > 0) {
    // Two entities under one id would make every later lookup of it fail.
    ClientInputLog(logger_).Warning(
        "Network entity {NetId} already exists as entity {EntityId}; refused the remote {Archetype}", id,
        existing.Ids()[0], metadata.Archetype());
    return std::nullopt;
  }
  Entity entity = create_entity_(
      metadata.Archetype(), [&](CreateEntityBatch& batch) { FillRemote(batch, metadata, scope); }, false);
  logger_.Debug("Network entity {Archetype} {NetId} created (remote)", metadata.Archetype(), id);
  return entity;
}

// Shared by real creation and PrepareRemoteStorage, so both use the same set of components. A
// component added to remote entities belongs here.
void NetworkedEntityManager::FillRemote(CreateEntityBatch& batch, const MetadataComponent& metadata,
                                        const std::optional<Entity>& scope) {
  batch.Add(metadata);
  if (scope) batch.Add(InScopeComponent{*scope});
}

bool NetworkedEntityManager::PrepareRemoteStorage(ArchetypeId archetype) {
  if (world_ == nullptr) return false;
  // The metadata and the null scope are placeholders. Passing Entity() instead of nullopt makes
  // the optional hold a value, so InScopeComponent is part of the prepared set.
  return world_->PrepareStorage(
      archetype, [](EntityBuilder& builder) { FillRemote(builder.Batch(), MetadataComponent{}, Entity()); });
}

// Succeeds only on exactly one match. With none or several, entity is reset to a null Entity, so a
// caller's earlier value does not survive a failed lookup.
bool NetworkedEntityManager::TryGetEntityByNetworkId(NetworkId id, Entity& entity) {
  const Entities found = ecs::IndexExtensions::ComponentIndex<MetadataComponent>(store_)[id];
  if (found.Count() == 1) {
    entity = found[0];
    return true;
  }
  if (found.Count() > 1)
    logger_.Error("Multiple entities found with NetworkId {NetId}. This should not happen.", id);
  entity = Entity();
  return false;
}

// An entity without a scope counts as replicated; only a scope tagged ServerScopeTag keeps its
// entities from being announced.
bool NetworkedEntityManager::IsReplicated(const std::optional<Entity>& scope) {
  return !scope || !scope->HasTag<ServerScopeTag>();
}

bool NetworkedEntityManager::Holds(const Entity& entity) {
  return ecs::IndexExtensions::GetIncomingLinks<InScopeComponent>(entity).Count() > 0 ||
         ecs::IndexExtensions::GetIncomingLinks<InParentAreaScopeComponent>(entity).Count() > 0;
}

// Walks both link kinds depth first and appends an entity after everything it holds: if A links to
// the start and B links to A, found becomes B, A. The visited set stops cycles and keeps an entity
// reachable by two links from being listed twice. Callers put the start's own id in visited, so a
// cycle back to it cannot add it.
void NetworkedEntityManager::Collect(const Entity& entity, std::vector<Entity>& found,
                                     std::unordered_set<std::int32_t>& visited) {
  for (auto links : {LinksTo<InScopeComponent>(entity), LinksTo<InParentAreaScopeComponent>(entity)}) {
    for (const Entity& dependant : links) {
      if (!visited.insert(dependant.Id()).second) continue;
      Collect(dependant, found, visited);
      found.push_back(dependant);
    }
  }
}

// A nullopt target takes the entity out of its scope. The NetworkId stays the same, and only this
// entity's own link changes; entities linked to it keep their links.
void NetworkedEntityManager::MoveToScope(const Entity& entity, std::optional<Entity> target) {
  if (entity.IsNull()) throw Entity::EntityNullException(entity);
  if (entity.HasTag<ScopeEntityTag>()) throw InvalidOperationException("Scope entities cannot change scope.");
  if (target && (target->IsNull() || !target->HasTag<ScopeEntityTag>())) {
    throw InvalidOperationException("Target is not a scope entity.");
  }
  std::optional<Entity> current;
  InScopeComponent link;
  if (entity.TryGetComponent(link)) current = link.Scope;
  // Also covers no scope to no scope, since two empty optionals compare equal. Returning here
  // avoids a needless delete and re-announcement.
  if (current == target) return;

  const MetadataComponent metadata = entity.GetComponent<MetadataComponent>();
  // Players of the old scope know the entity only once it was announced.
  if (IsReplicated(current) && !entity.HasTag<LocallyCreatedEntityTag>()) {
    // Raised before the link changes, so subscribers still see the entity in its old scope.
    on_entity_delete_.Raise(metadata.NetId(), entity);
  }
  if (target) {
    entity.AddComponent(InScopeComponent{*target});
  } else {
    entity.RemoveComponent<InScopeComponent>();
  }
  // Queues the entity for announcement in its new scope. Moving from a server scope to a
  // replicated one thus raises no delete but sets the tag; the opposite move can raise the delete
  // but sets no tag.
  if (IsReplicated(target)) entity.AddTag<LocallyCreatedEntityTag>();
  const logging::LogValue scope_id =
      target ? logging::LogValue(static_cast<std::int64_t>(target->Id())) : logging::LogValue{};
  logger_.Debug("Network entity {Archetype} moved to scope {Scope} as {NetId}", metadata.Archetype(),
                scope_id, metadata.NetId());
}

// Entities without metadata are not networked and are ignored. Silence suppresses only the event,
// not the log line.
void NetworkedEntityManager::OnEntityDeleteHandler(const Entity& entity) {
  MetadataComponent metadata;
  if (!entity.TryGetComponent(metadata)) return;
  if (silent_deletions_ == 0) on_entity_delete_.Raise(metadata.NetId(), entity);
  logger_.Debug("Network entity {Archetype} {NetId} deleted", metadata.Archetype(), metadata.NetId());
}

// Playback runs before this returns, so a SilentScope held by the caller is still in force while
// the deletions are carried out.
void NetworkedEntityManager::DeleteIds(std::span<const std::int32_t> ids) {
  if (ids.empty()) return;
  CommandBuffer& buffer = store_.GetCommandBuffer();
  for (std::int32_t id : ids) buffer.DeleteEntity(id);
  buffer.Playback();
}

void NetworkedEntityManager::DeleteHeldBy(const Entity& entity) {
  if (!Holds(entity)) return;
  std::unordered_set<std::int32_t> visited{entity.Id()};
  std::vector<Entity> found;
  // The full list is built before anything is deleted, because deletions would change the link
  // index being walked.
  Collect(entity, found, visited);
  std::vector<std::int32_t> ids;
  ids.reserve(found.size());
  for (const Entity& e : found) ids.push_back(e.Id());
  DeleteIds(ids);
}

// Deletes just the listed entities; what they hold is not collected.
void NetworkedEntityManager::DeleteEntities(std::span<const Entity> entities, bool silent) {
  SilentScope scope(silent_deletions_, silent);
  std::vector<std::int32_t> ids;
  ids.reserve(entities.size());
  for (const Entity& e : entities) ids.push_back(e.Id());
  DeleteIds(ids);
}

// Refuses unknown ids and scope entities with a log entry and false. Otherwise the held entities
// go first, in their own playback, and the entity itself last.
bool NetworkedEntityManager::TryDeleteEntity(std::int32_t entity_id) {
  Entity entity;
  if (!store_.TryGetEntityById(entity_id, entity)) {
    ClientInputLog(logger_).Warning("Attempted to delete entity {EntityId} which does not exist.", entity_id);
    return false;
  }
  if (entity.HasTag<ScopeEntityTag>()) {
    ClientInputLog(logger_).Error(
        "Attempted to delete scope entity {EntityId}. Scope entities are owned by the server.", entity_id);
    return false;
  }
  DeleteHeldBy(entity);
  const std::int32_t self[] = {entity_id};
  DeleteIds(self);
  return true;
}

// The counterpart of TryDeleteEntity for scope entities. The scope and all that it holds go
// without on_entity_delete_ being raised.
void NetworkedEntityManager::DeleteScopeEntity(const Entity& scope) {
  if (scope.IsNull()) throw Entity::EntityNullException(scope);
  if (!scope.HasTag<ScopeEntityTag>()) throw InvalidOperationException("Entity is not a scope entity.");
  SilentScope silent(silent_deletions_, true);
  DeleteHeldBy(scope);
  const std::int32_t self[] = {scope.Id()};
  DeleteIds(self);
}

}  // namespace halvern::api::multiplayer
