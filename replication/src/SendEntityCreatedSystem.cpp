/*
 * Announces entities tagged LocallyCreatedEntityTag: packet header, entity count, one metadata
 * record per entity, then the snapshot. OnUpdate takes a cached query for the scope and lets the
 * snapshot writer find the entities, and its callback writes the records and queues removal of the
 * tag. The tag is therefore what makes an entity wait for announcement, and the manager sets it on
 * creation or on a move into a replicated scope.
 */
#include "halvern/replication/SendEntityCreatedSystem.hpp"

#include "halvern/api/VarInt.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/EntityCreatedMessageHeader.hpp"

namespace halvern::api::multiplayer {

namespace ecs = kelpie::engine::ecs;

void WriteEntityCreatedHeader(transport::NetDataWriter& writer, const SendContext& context) {
  EntityCreatedMessageHeader header;
  MetadataComponent metadata;
  // A dead scope, or one without metadata, leaves the header's default Scope in place.
  if (context.Scope && context.Scope->IsAlive() && context.Scope->TryGetComponent(metadata)) {
    header.Scope = metadata.NetId();
  }
  header.Write(writer);
}

SendEntityCreatedSystemBase::SendEntityCreatedSystemBase(std::string name, INetworkedSnapshotWriter& jobs)
    : ecs::QuerySystem<MetadataComponent>(std::move(name)), jobs_(jobs) {
  SetupBaseFilter(Filter());
}

QueryFilter& SendEntityCreatedSystemBase::SetupBaseFilter(QueryFilter& filter) {
  return filter.AllComponents(ecs::Generic<MetadataComponent>::Types())
      .AllTags(ecs::TagInfo<LocallyCreatedEntityTag>::AsTags());
}

SendEntityCreatedSystemBase::Query& SendEntityCreatedSystemBase::QueryOf(ecs::EntityStore& store,
                                                                         const SendContext& context) {
  // The flag separates no scope from a scope with id 0, and the revision separates scopes that
  // share an id.
  const CacheKey key{&store, context.Scope.has_value(), context.Scope ? context.Scope->Id() : 0,
                     context.Scope ? context.Scope->Revision() : std::int16_t{0}};
  auto it = queries_.find(key);
  if (it != queries_.end()) return *it->second;
  auto filter = std::make_shared<QueryFilter>();
  SetupFilter(*filter, context);
  auto query = std::make_unique<Query>(store, std::move(filter));
  // The map owns queries by pointer, so the returned reference survives later insertions.
  return *queries_.emplace(key, std::move(query)).first->second;
}

void INetworkedSnapshotWriter::WriteSnapshot(ecs::EntityStore& store,
                                             const std::shared_ptr<QueryFilter>& filter,
                                             std::optional<Entity> entity, transport::NetDataWriter& writer,
                                             const FoundEntities& found) {
  {
    // The block ends the guard and the found entities before the sections are written below.
    SnapshotEntities entities;
    ecs::QueryLoopGuard loop(store, filter != nullptr);
    if (filter) {
      filter->Freeze();
      entities.Find(store, *filter);
    }
    // Runs before the snapshot is written, so what the callback puts into the writer precedes it.
    // Without a filter it is called with nothing found.
    if (found) found(entities);
  }
  WriteSnapshot(store, filter, entity, writer);
}

void SendEntityCreatedSystemBase::OnUpdate(const SendContext& context) {
  ecs::EntityStore* store = CurrentStore();
  if (store == nullptr)
    throw InvalidOperationException("The entity-created system sends only while it updates.");
  Query& query = QueryOf(*store, context);
  const int count = query.GetEntityCount();
  // Nothing waiting means no packet at all.
  if (count == 0) return;

  // Reused across ticks; MakeSafe copies it where a send is deferred.
  static thread_local transport::NetDataWriter writer(true, 64);
  // The writer still holds the previous packet until this call.
  writer.Reset();
  CreatePacketHeader(writer, context);
  const int count_at = writer.Length();
  writer.Put(static_cast<std::int32_t>(count));
  ecs::CommandBuffer& buffer = Buffer();
  std::int32_t written = 0;
  // The headers come from the sections' own finding of the entities.
  jobs_.WriteSnapshot(*store, query.SharedFilter(), std::nullopt, writer,
                      [&buffer, &written](const SnapshotEntities& found) {
                        found.ForEachMetadata([&](const MetadataComponent& metadata, int id) {
                          metadata.Serialize(writer);
                          // Queued rather than applied at once, so the entities still match the
                          // filter when the sections are written after this callback.
                          buffer.RemoveTag<LocallyCreatedEntityTag>(id);
                          ++written;
                        });
                      });
  // The count always matches the headers that follow it.
  if (written != count) writer.PutAt(count_at, written);
  Send(writer, context);
}

}  // namespace halvern::api::multiplayer
