/*
 * Moves entities from one cell scope to another and tells the affected players. Each update first
 * walks the chunks and collects moves, either from an explicit handoff target or from a parent
 * cell the owner has reported steadily for the whole wait, and carries them out once the walk is
 * over. A move sorts players into those who gain, lose or keep sight of the entity and sends each
 * group a different message. Waits and recent moves are remembered by entity id and revision
 * across updates, while the scope cache and the pending list last for one update. The message
 * writer is shared, so each message must be sent before the next is begun.
 */
#include "halvern/game/server/CellHandoffSystem.hpp"

#include <algorithm>

#include "halvern/game/VantorScopeIds.hpp"
#include "halvern/game/VantorTags.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/EntityCreatedMessageHeader.hpp"
#include "halvern/replication/EntityDeletedMessageHeader.hpp"
#include "halvern/replication/OwnershipChangedMessageHeader.hpp"
#include "halvern/replication/ScopeChangedMessageHeader.hpp"
#include "kelpie/ecs/IndexImpl.hpp"

namespace halvern::relay::server::vantor {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using namespace relay::common::vantor::ecs::components;
using relay::common::vantor::ParentCellKind;
using relay::common::vantor::VantorCellIds;

namespace {
bool Holds(const std::vector<PlayerId>& players, PlayerId player) {
  return std::find(players.begin(), players.end(), player) != players.end();
}
// Refusal kinds, one line per second per player each.
constexpr std::uint64_t kUnseenTarget = 1;
}  // namespace

CellHandoffSystem::CellHandoffSystem(ServerState& state, mp::NetworkedComponentJobRegistry& jobs,
                                     mp::INetworkedEntityManager& entities,
                                     replication::IReplicationSender& sender, logging::Logger logger,
                                     MillisecondClock clock)
    : QuerySystem("CellHandoffSystem"),
      state_(state),
      jobs_(jobs),
      entities_(entities),
      sender_(sender),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      tagged_(std::make_shared<ecs::QueryFilter>()) {
  // Leaves locally created entities out of the walk. The tagged_ filter below is separate: it
  // serves only to pick the entity for a create snapshot.
  Filter().WithoutAnyTags(ecs::TagInfo<mp::LocallyCreatedEntityTag>::AsTags());
  tagged_->AllTags(ecs::TagInfo<VantorCellHandoffTag>::AsTags());
}

void CellHandoffSystem::OnUpdate() {
  // Read once, so the waits and spacings in this update are all measured against the same moment.
  now_ = clock_();
  pending_.clear();
  ++update_;
  // The cached cell holds for one walk only: the moves that follow can change scopes, and cells
  // may have gone by the next update.
  pass_scope_ = Entity();
  pass_cell_ = nullptr;
  // Chunk by chunk: an entity's scope and target come from its archetype's
  // columns, where a lookup through the entity each cost more than the rest
  // of its visit with thousands of created entities. Nothing in the walk
  // creates or deletes an entity: the moves come after it, once its read
  // lock is given back.
  for (auto chunks = Query()->Chunks(); chunks.MoveNext();) {
    auto& chunk = chunks.Current();
    auto& metadata = chunk.template Chunk<0>();
    auto& parents = chunk.template Chunk<1>();
    const ecs::Archetype& archetype = *chunk.entities.archetype;
    mp::InScopeComponent* scopes = nullptr;
    // The heap is null when the archetype has no such column; the null pointer is then passed on
    // and means "no component" for the whole chunk.
    if (auto* heap = archetype.TypedHeap<mp::InScopeComponent>()) scopes = heap->Components();
    CellHandoffTargetComponent* targets = nullptr;
    if (auto* heap = archetype.TypedHeap<CellHandoffTargetComponent>()) targets = heap->Components();
    for (int i = 0, n = chunk.Length(); i < n; ++i) {
      // These columns are indexed by row in the archetype, while the chunk's own start at 0: with
      // a start of 512, i = 3 is row 515.
      const int row = chunk.entities.start + i;
      CollectHandoff(metadata[i], parents[i], chunk.entities.EntityAt(i), scopes ? &scopes[row] : nullptr,
                     targets ? &targets[row] : nullptr);
    }
  }
  for (const PendingHandoff& handoff : pending_) Move(handoff);
  // Entries not marked in this update belong to entities the walk no longer meets. Dropping them
  // keeps both maps from growing.
  std::erase_if(exterior_candidates_, [this](const auto& kv) { return kv.second.seen != update_; });
  std::erase_if(last_handoff_, [this](const auto& kv) { return kv.second.seen != update_; });
}

// With a move at 10,000 ms and a spacing of 1,500, this is true at 11,499 and false from 11,500
// on.
bool CellHandoffSystem::RecentlyMoved(std::int32_t id) const {
  auto it = last_handoff_.find(id);
  return it != last_handoff_.end() && now_ - it->second.at < kSpacingMilliseconds;
}

// Remembers the last scope asked for, so a run of entities in one cell costs a single component
// lookup. The result is null for a scope that is not a cell. It points into a member that the next
// different scope overwrites, so use it only for the entity at hand.
const api::FullCellId* CellHandoffSystem::ScopeCell(const Entity& scope) {
  if (!(scope == pass_scope_)) {
    pass_scope_ = scope;
    pass_cell_ = nullptr;
    if (scope.HasComponent<mp::CellScopeComponent>()) {
      pass_cell_value_ = scope.GetComponent<mp::CellScopeComponent>().Cell();
      pass_cell_ = &pass_cell_value_;
    }
  }
  return pass_cell_;
}

void CellHandoffSystem::CollectHandoff(const mp::MetadataComponent& metadata, ParentCell& parent,
                                       const Entity& entity, const mp::InScopeComponent* in_scope,
                                       CellHandoffTargetComponent* target) {
  // Keyed by id, which the store hands on to the next entity made: what an
  // earlier holder of the id left is dropped, not inherited.
  if (auto it = exterior_candidates_.find(entity.Id()); it != exterior_candidates_.end()) {
    if (it->second.revision == entity.Revision())
      it->second.seen = update_;
    else
      exterior_candidates_.erase(it);
  }
  if (auto it = last_handoff_.find(entity.Id()); it != last_handoff_.end()) {
    if (it->second.revision == entity.Revision())
      it->second.seen = update_;
    else
      last_handoff_.erase(it);
  }
  // The marks above come first, so an entity skipped here still keeps its wait and its spacing.
  if (in_scope == nullptr || !in_scope->Scope.IsAlive()) return;
  const api::FullCellId* here_in_pass = ScopeCell(in_scope->Scope);
  if (here_in_pass == nullptr) return;
  const api::FullCellId& here = *here_in_pass;
  const PlayerId owner = metadata.Owner();

  // Only the owner, seeing the entity's cell, may report its parent cell.
  if (parent.Kind() != ParentCellKind::Unknown) {
    // An owner of 0 is the server itself, so its entities never move by report, only by target.
    const ServerState::CellEntry* entry = state_.TryGetCellEntry(here);
    if (owner.Value() == 0 || entry == nullptr || !Holds(entry->Players, owner))
      parent.SetKind(ParentCellKind::Unknown);
  }

  // A target that is set takes precedence: every path in this block returns before the reported
  // parent cell is looked at.
  if (target != nullptr && !target->Cell().IsEmpty()) {
    const api::FullCellId to = target->Cell();
    if (to == here) {
      target->SetCell(api::FullCellId{});
      return;
    }
    // A client's target: only into a cell its owner sees (the server's own
    // entities are moved by the server and mods).
    if (owner.Value() != 0 && !state_.HasCellActive(owner, to)) {
      logging::LimitedLog(logger_, refusals_, owner.Value())
          .Write(logging::LogLevel::Warning, nullptr,
                 "Refused to hand entity {NetId} off to cell {To}: its owner {Owner} does not have that cell "
                 "active",
                 metadata.NetId(), to, owner);
      (void)kUnseenTarget;
      target->SetCell(api::FullCellId{});
      return;
    }
    // The same spacing as reports: a flipping target moves at most once per 1,500 ms.
    if (RecentlyMoved(entity.Id())) return;
    // The target stays set until Move has succeeded, so a move that can't be made yet isn't
    // forgotten.
    pending_.push_back(PendingHandoff{entity, here, to});
    return;
  }

  // A report must stay the same exterior cell for the whole wait: any other
  // report (interior, unknown, or reset above) starts it over.
  if (parent.Kind() != ParentCellKind::Exterior) {
    exterior_candidates_.erase(entity.Id());
    return;
  }
  // The area is taken from the current cell, so a report can only move an entity within its own
  // area.
  const api::FullCellId reported(here.Area(), VantorCellIds::Exterior(parent.X(), parent.Y()));
  if (reported == here) {
    exterior_candidates_.erase(entity.Id());
    return;
  }
  // Returns before a wait is noted. After a report-driven move at 10,000 ms, a new wait can start
  // at 11,500 at the earliest and lead to a move at 13,000.
  if (RecentlyMoved(entity.Id())) return;
  auto it = exterior_candidates_.find(entity.Id());
  if (it != exterior_candidates_.end() && it->second.cell == reported) {
    // The start time is not renewed while the report stays the same: first seen at 20,000 ms, it
    // waits at 21,400 and moves at 21,500.
    if (now_ - it->second.since >= kSpacingMilliseconds) {
      exterior_candidates_.erase(it);
      pending_.push_back(PendingHandoff{entity, here, reported});
    }
    return;
  }
  // Reached for a first report or for one naming another cell; in both cases the wait starts from
  // now.
  exterior_candidates_.insert_or_assign(entity.Id(), Candidate{now_, reported, update_, entity.Revision()});
}

// The order of the messages matters: players who gain the entity must have it before they hear of
// a new owner, and the scope must be changed before anyone is told that it was.
void CellHandoffSystem::Move(const PendingHandoff& handoff) {
  const Entity& entity = handoff.Entity;
  if (!entity.IsAlive()) return;
  const ServerState::CellEntry* destination = state_.TryGetCellEntry(handoff.To);
  // Without a destination entry nothing is changed or recorded. A target is tried again in the
  // next update, while a report has to go through its wait again.
  if (destination == nullptr) return;
  const Entity scope = destination->ScopeEntity;
  // A copy, since the tag and component changes below can move the entity to another archetype.
  // Only its network id is used later; the owner in it may be out of date after TransferOwnership.
  const mp::MetadataComponent metadata = entity.GetComponent<mp::MetadataComponent>();

  // Two entities with the same ref must not share a cell. The one already there wins and the
  // newcomer is deleted.
  if (auto holder = HoldsSameRef(scope, entity)) {
    logger_.Error(
        "Entity {NetId} would join cell {To}, where entity {Holder} already carries its ref {RefId:X}, "
        "deleting it",
        metadata.NetId(), handoff.To, holder->GetComponent<mp::MetadataComponent>().NetId(),
        entity.GetComponent<RefIdComponent>().RefId());
    const Entity doomed[] = {entity};
    entities_.DeleteEntities(doomed, false);
    return;
  }

  const ServerState::CellEntry* source = state_.TryGetCellEntry(handoff.From);
  gained_.clear();
  lost_.clear();
  kept_.clear();
  // With players 1 and 2 in the source and 2 and 3 in the destination, 3 gains the entity, 1 loses
  // it and 2 keeps it. If the source cell has no entry, everyone in the destination gains it.
  for (const PlayerId p : destination->Players)
    if (source == nullptr || !Holds(source->Players, p)) gained_.push_back(p);
  if (source != nullptr) {
    for (const PlayerId p : source->Players) (Holds(destination->Players, p) ? kept_ : lost_).push_back(p);
  }

  if (!gained_.empty()) SendCreate(entity, *destination);
  // Replaces the old scope link, so from here on the entity counts among the destination's.
  entity.AddComponent(mp::InScopeComponent{scope});
  TransferOwnership(entity, *destination);

  // Only these players' copies go; the entity lives on in its new cell.
  if (!lost_.empty()) {
    writer_.Reset();
    mp::EntityDeletedMessageHeader{metadata.NetId()}.Write(writer_);
    Send(lost_);
  }
  if (!kept_.empty()) {
    writer_.Reset();
    mp::ScopeChangedMessageHeader{metadata.NetId(), destination->NetworkId}.Write(writer_);
    Send(kept_);
  }
  if (entity.HasComponent<CellHandoffTargetComponent>()) {
    auto& target = entity.GetComponent<CellHandoffTargetComponent>();
    if (!target.Cell().IsEmpty()) target.SetCell(api::FullCellId{});
  }
  // Starts the spacing that holds back the next move, whether by target or by report. The revision
  // lets CollectHandoff tell a later entity with the same id apart.
  last_handoff_.insert_or_assign(entity.Id(), LastMove{now_, update_, entity.Revision()});
  logger_.Debug(
      "Entity {NetId} handed off from cell {From} to {To}: {Gained} gained it, {Lost} lost it, {Kept} kept "
      "it",
      metadata.NetId(), handoff.From, handoff.To, gained_.size(), lost_.size(), kept_.size());
}

// Sends whatever writer_ holds, so the caller must have reset and filled it. The flush comes after
// the message is written and before it is sent; keep that order.
void CellHandoffSystem::Send(const std::vector<PlayerId>& players) {
  state_.FlushInternedStrings();
  sender_.SendToMany(players, std::nullopt, writer_, DeliveryMethod::ReliableOrdered);
}

// The snapshot writer takes a query, not an entity, so the tag is put on this one entity for the
// length of the call to make the query match it alone.
void CellHandoffSystem::SendCreate(const Entity& entity, const ServerState::CellEntry& destination) {
  entity.AddTag<VantorCellHandoffTag>();
  try {
    writer_.Reset();
    mp::EntityCreatedMessageHeader{destination.NetworkId}.Write(writer_);
    // The entity count, which must agree with the single metadata block and the one tagged entity
    // that follow.
    writer_.Put(std::int32_t{1});
    entity.GetComponent<mp::MetadataComponent>().Serialize(writer_);
    jobs_.WriteSnapshot(*entity.Store(), tagged_, std::nullopt, writer_);
    Send(gained_);
  } catch (...) {
    // A tag left behind after a failure would put this entity into the next create snapshot too,
    // against its count of 1.
    entity.RemoveTag<VantorCellHandoffTag>();
    throw;
  }
  entity.RemoveTag<VantorCellHandoffTag>();
}

// Gives the entity to the destination cell's master, but only if its tags allow that. The message
// goes to everyone in the destination, which includes the players who were just sent the create.
void CellHandoffSystem::TransferOwnership(const Entity& entity, const ServerState::CellEntry& destination) {
  if (!entity.HasTag<mp::AllowOwnershipTransferOnScopeEnterTag>()) return;
  auto& metadata = entity.GetComponent<mp::MetadataComponent>();
  const PlayerId new_owner = destination.ScopeEntity.GetComponent<mp::CellScopeComponent>().Master();
  if (metadata.Owner() == new_owner) return;
  if (entity.HasTag<mp::KeepOwnerOnScopeLeaveTag>()) {
    // With the keep-owner tag, the present owner stays as long as it is among the players of the
    // destination's area, even if it doesn't see the cell.
    const ServerState::AreaEntry* area = state_.TryGetAreaEntry(destination.Cell.Area());
    if (area != nullptr && Holds(area->Players, metadata.Owner())) return;
  }
  metadata.SetOwner(new_owner);
  const mp::NetworkId id = metadata.NetId();
  writer_.Reset();
  mp::OwnershipChangedMessageHeader{new_owner}.Write(writer_);
  mp::PutNetworkId(writer_, id);
  Send(destination.Players);
  logger_.Information("Entity {NetId} now owned by {Owner} after moving into cell {Cell}", id, new_owner,
                      destination.Cell);
}

// Finds another entity in the scope with the same ref by going through all that link to it. A ref
// id of 0 counts as none, so entities without a ref never clash.
std::optional<kelpie::engine::ecs::Entity> CellHandoffSystem::HoldsSameRef(const Entity& scope,
                                                                           const Entity& entity) const {
  RefIdComponent own;
  if (!entity.TryGetComponent(own) || own.RefId() == 0) return std::nullopt;
  for (const Entity other : ecs::IndexExtensions::GetIncomingLinks<mp::InScopeComponent>(scope)) {
    if (other == entity) continue;
    RefIdComponent theirs;
    if (other.TryGetComponent(theirs) && theirs.RefId() == own.RefId()) return other;
  }
  return std::nullopt;
}

}  // namespace halvern::relay::server::vantor
