/*
 * Works out who receives a delta packet and sends it, and keeps sorted lists of the areas and
 * cells that hold entities. CollectHeldScopes rebuilds those lists from the store's scope index,
 * unless HeldScopesStillHold finds that nothing they rest on has changed. Send has Resolve pick
 * the recipients, flushes the interned strings, hands the packet to the sender and records the
 * time for the same recipients. A delta whose area or cell has no entry is logged and dropped.
 */
#include "halvern/server/world/replication/DeltaSendRouter.hpp"

#include <algorithm>

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/server/world/replication/EntityMessageRoute.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::replication {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;

DeltaSendRouter::DeltaSendRouter(IReplicationScopes& scopes, IReplicationSender& sender, ObservedTimes& times,
                                 const void* time_owner, TimeSource time, logging::Logger logger,
                                 ecs::EntityStore& store)
    : scopes_(scopes),
      sender_(sender),
      times_(times),
      time_owner_(time_owner),
      time_(time),
      logger_(std::move(logger)),
      store_(store) {}

// Three things must match the last collection: the index's set of scopes, the entries of the scope
// table, and that each listed entity is still alive. The first two are compared by change counts,
// so an unchanged world costs only the walk over the lists.
bool DeltaSendRouter::HeldScopesStillHold(std::uint64_t value_set_changes) const {
  if (!collected_ || value_set_changes != collected_value_set_changes_ ||
      scopes_.EntryChanges() != collected_entry_changes_)
    return false;
  // A listed scope entity deleted while its entities are still filed under it.
  for (const Entity& scope : held_areas_)
    if (!scope.IsAlive()) return false;
  for (const Entity& scope : held_cells_)
    if (!scope.IsAlive()) return false;
  return true;
}

void DeltaSendRouter::CollectHeldScopes() {
  {
    // Another thread's write may change the index; the read hold keeps it out.
    const auto hold = ecs::ReaderWriterLockMgr::Read(store_.GetStoreLock());
    const auto& index = ecs::IndexExtensions::ComponentIndex<mp::InScopeComponent>(store_);
    // Read under the same hold as the values. Were it read later, a write in between would count
    // as seen although the lists lack it.
    const std::uint64_t value_set_changes = index.ValueSetChanges();
    if (HeldScopesStillHold(value_set_changes)) return;
    held_.clear();
    held_areas_.clear();
    held_cells_.clear();
    // Only the scope entities are copied here; their components and entries are looked up after
    // the hold ends.
    for (const auto& [scope, ids] : index.Values()) held_.push_back(scope);
    collected_ = true;
    collected_value_set_changes_ = value_set_changes;
    collected_entry_changes_ = scopes_.EntryChanges();
  }
  mp::AreaScopeComponent area;
  mp::CellScopeComponent cell;
  for (const Entity& scope : held_) {
    // Entities can still be filed under a scope that is already deleted, and one may also die once
    // the hold has ended.
    if (!scope.IsAlive()) continue;
    std::optional<ScopeMembers> entry;
    std::vector<Entity>* into = nullptr;
    if (scope.TryGetComponent(area)) {
      entry = scopes_.Area(area.Area());
      into = &held_areas_;
    } else if (scope.TryGetComponent(cell)) {
      entry = scopes_.Cell(cell.Cell());
      into = &held_cells_;
    }
    // An entry naming another entity means the area or cell has a different scope now, so this one
    // is left out. A scope of another kind leaves the entry empty, which also keeps the null list
    // pointer from being used.
    if (entry && entry->ScopeEntity == scope) into->push_back(scope);
  }
  // Sorting by entity id makes the order of the lists independent of the order in which the index
  // gives its values.
  const auto by_id = [](const Entity& a, const Entity& b) { return a.Id() < b.Id(); };
  std::sort(held_areas_.begin(), held_areas_.end(), by_id);
  std::sort(held_cells_.begin(), held_cells_.end(), by_id);
}

// For world and player deltas the scope stays empty, which routes them to all connected players
// except the owner. Players points at a list owned by the scope table, so the result must be used
// before that table changes.
DeltaRecipients DeltaSendRouter::Resolve(const IReplicationScopes& scopes, const SendContext& context,
                                         PlayerId owner, bool to_owner) {
  DeltaRecipients out;
  if (to_owner) {
    out.One = owner;
    return out;
  }
  out.Except = owner;
  std::optional<Entity> scope;  // none: every connected player
  if (context.Kind == SendContext::kArea || context.Kind == SendContext::kCell) {
    // The walk names only live scopes of its kind; anything else has no entry.
    const bool of_kind =
        context.Scope && context.Scope->IsAlive() &&
        (context.Kind == SendContext::kArea ? context.Scope->HasComponent<mp::AreaScopeComponent>()
                                            : context.Scope->HasComponent<mp::CellScopeComponent>());
    // Without this stop, RouteEntityMessage would take an absent or dead scope for no scope and
    // choose every connected player.
    if (!of_kind) {
      out.MissingScope = true;
      return out;
    }
    scope = context.Scope;
  }
  const EntityMessageRoute route = RouteEntityMessage(scopes, scope, owner);
  out.MissingScope = route.MissingEntry;
  out.Players = route.Players;
  return out;
}

void DeltaSendRouter::Send(const SendContext& context, PlayerId owner, bool to_owner,
                           const NetDataWriter& packet, DeliveryMethod method) {
  const DeltaRecipients to = Resolve(scopes_, context, owner, to_owner);
  const std::uint32_t now = CurrentTime();
  if (to.One) {
    scopes_.FlushInternedStrings();
    sender_.SendToOne(*to.One, packet, method);
    times_.Record(*to.One, now);
    return;
  }
  if (to.MissingScope) {
    logging::LimitedLog(logger_, limiter_, 1)
        .Error("A delta for scope kind {Kind} has no area or cell entry; not sent", context.Kind);
    return;
  }
  // An owner that is not connected is not in the list, so the exception removes nobody and all
  // connected players get the delta.
  if ((context.Kind == SendContext::kWorld || context.Kind == SendContext::kPlayer) && !owner.IsServer() &&
      !scopes_.IsConnected(owner)) {
    // Keys 0 and 1 belong to this class's two fixed messages, so players start at 2: owner 5 logs
    // under key 7.
    logging::LimitedLog(logger_, limiter_, 2 + owner.Value())
        .Warning("Peer ID not found for {PlayerId}, sending to all", owner);
  }
  scopes_.FlushInternedStrings();
  sender_.SendToMany(*to.Players, to.Except, packet, method);
  times_.Record(*to.Players, to.Except, now);
}

void DeltaSendRouter::MissingEntry() {
  logging::LimitedLog(logger_, limiter_, 0)
      .Error("A listed player, area or cell has no entry; its scope is not sent");
}

}  // namespace halvern::relay::server::replication
