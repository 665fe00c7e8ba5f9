/*
 * Resolves persistent ids while a save is loading, first among the entities of this load and then
 * in the world. A reference that cannot be resolved becomes a null entity plus a diagnostic rather
 * than an exception.
 */
#include "halvern/save/SaveLoadContext.hpp"

#include "halvern/native/Errors.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/save/ScopePartitionResolver.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace halvern::relay::server::save {

namespace ecs = kelpie::engine::ecs;
using ecs::Entity;

// Looser than ReadEntityRef: any holder in the world counts, even one of several or one in a
// partition that may not be referred to.
bool SaveLoadContext::IsLive(const api::PersistentId& id) const {
  if (const auto it = map_.find(id); it != map_.end() && !it->second.IsNull()) return true;
  return ecs::IndexExtensions::ComponentIndex<api::PersistentIdComponent>(world_->EntityStore())[id].Count() >
         0;
}

Entity SaveLoadContext::ReadEntityRef(api::saves::ISaveReader& reader) {
  const std::string text = reader.ReadString();
  const api::PersistentId id = api::PersistentId::TryParse(text).value_or(api::PersistentId{});
  // Text that does not parse ends up here as well, as a null reference without a diagnostic.
  if (id.IsEmpty()) return Entity();
  if (const auto it = map_.find(id); it != map_.end() && !it->second.IsNull()) return it->second;
  const Entity found = ResolveFromWorld(id);
  if (!found.IsNull()) return found;
  SaveDiagnostic d;
  d.Phase = SaveDiagnosticPhase::Load;
  d.Code = SaveDiagnosticCode::UnresolvedEntityReference;
  d.PersistentId = id;
  diagnostics_->Record(std::move(d));
  return found;
}

Entity SaveLoadContext::ResolveFromWorld(const api::PersistentId& id) const {
  const ecs::Entities holders =
      ecs::IndexExtensions::ComponentIndex<api::PersistentIdComponent>(world_->EntityStore())[id];
  // With two holders the choice would be arbitrary, so a duplicated id counts as unresolved, like
  // a missing one.
  if (holders.Count() != 1) return Entity();
  const Entity entity = holders[0];
  const std::optional<SavePartition> partition = partitions_->Resolve(entity, nullptr);
  if (!partition || !IsReferable(options_.Partition, *partition)) return Entity();
  return entity;
}

}  // namespace halvern::relay::server::save
