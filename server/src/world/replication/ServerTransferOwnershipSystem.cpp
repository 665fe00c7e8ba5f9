/*
 * Gives entities a new owner when players leave or enter areas and cells or when a cell's master
 * changes, and deletes those a leaver may not hand on. The event handlers set the new owner in the
 * metadata at once, but queue messages and orphans under the mutex. OnUpdate swaps the queues out,
 * works off orphans at a limited rate and then sends the transfers. It relies on the scopes'
 * player lists twice: at the event to pick an owner, and at the update to find the recipients.
 */
#include "halvern/server/world/replication/ServerTransferOwnershipSystem.hpp"

#include <algorithm>

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/OwnershipChangedMessageHeader.hpp"

namespace halvern::relay::server::replication {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;

namespace {
// Passed to GetHeld as the variant, so that one scope can have a query for leaving and another for
// entering.
constexpr int kLeaving = 0, kEntering = 1;

// Leaving: what the leaver may hand on (not yet announced, not a scope).
// Entering: what allows being taken. Both: the entities linked to the scope.
void ShapeOwnershipFilter(ScopeQueries& self, ecs::QueryFilter& filter, const std::optional<Entity>& scope) {
  if (self.ShapingVariant() == kEntering) {
    filter.WithoutAnyTags(ecs::TagInfo<mp::ScopeEntityTag>::AsTags());
    filter.AllTags(ecs::TagInfo<mp::AllowOwnershipTransferOnScopeEnterTag>::AsTags());
  } else {
    filter.WithoutAnyTags(ecs::TagInfo<mp::LocallyCreatedEntityTag>::AsTags());
    filter.WithoutAnyTags(ecs::TagInfo<mp::ScopeEntityTag>::AsTags());
  }
  if (!scope) {
    filter.WithoutAnyComponents(ecs::Generic<mp::InScopeComponent>::Types());
    return;
  }
  filter.HasValue<mp::InScopeComponent, Entity>(*scope);
}
}  // namespace

// The deletion limit is raised to at least 1: with 0 the loop in DeleteOrphans would never run and
// the orphans would wait for good.
ServerTransferOwnershipSystem::ServerTransferOwnershipSystem(IReplicationScopes& scopes,
                                                             IReplicationSender& sender, api::Store& world,
                                                             logging::Logger logger,
                                                             std::int32_t deletions_per_update)
    : QuerySystem<mp::MetadataComponent>("ServerTransferOwnershipSystem"),
      scopes_(scopes),
      sender_(sender),
      world_(world),
      logger_(std::move(logger)),
      queries_(world.EntityStore(),
               [this](ecs::QueryFilter& f, const std::optional<Entity>& s) {
                 // The shaper has to ask queries_ which variant is being built. Capturing this
                 // lets queries_ be named in its own initialiser, as the lambda reads it only when
                 // called.
                 ShapeOwnershipFilter(queries_, f, s);
               }),
      deletions_per_update_(std::max(deletions_per_update, 1)) {
  tokens_.push_back(
      scopes_.OnPlayerLeftArea.Add([this](PlayerId p, const AreaId& a) { OnPlayerLeftArea(p, a); }));
  tokens_.push_back(scopes_.OnPlayerDeactivatedCell.Add(
      [this](PlayerId p, const FullCellId& c) { OnPlayerDeactivatedCell(p, c); }));
  tokens_.push_back(
      scopes_.OnPlayerJoinedArea.Add([this](PlayerId p, const AreaId& a) { OnPlayerJoinedArea(p, a); }));
  tokens_.push_back(scopes_.OnPlayerActivatedCell.Add(
      [this](PlayerId p, const FullCellId& c) { OnPlayerActivatedCell(p, c); }));
  tokens_.push_back(scopes_.OnCellMasterChanged.Add(
      [this](const FullCellId& c, PlayerId m) { OnCellMasterChanged(c, m); }));
}

ServerTransferOwnershipSystem::~ServerTransferOwnershipSystem() {
  // The indexes follow the order of the subscriptions in the constructor.
  scopes_.OnCellMasterChanged.Remove(tokens_[4]);
  scopes_.OnPlayerActivatedCell.Remove(tokens_[3]);
  scopes_.OnPlayerJoinedArea.Remove(tokens_[2]);
  scopes_.OnPlayerDeactivatedCell.Remove(tokens_[1]);
  scopes_.OnPlayerLeftArea.Remove(tokens_[0]);
}

// Sorts the leaver's entities in the scope into kept, handed on and orphaned. It works whether or
// not the leaver is still in the player list, as the choice of the new owner passes over them.
void ServerTransferOwnershipSystem::Leave(PlayerId player, const std::optional<ScopeMembers>& entry,
                                          bool cell, const AreaId& area, const FullCellId& full_cell) {
  if (!entry) return;
  ScopeQueries::Query* held = queries_.GetHeld(entry->ScopeEntity, kLeaving);
  if (held == nullptr || held->GetEntityCount() == 0) return;
  ScopeQueries::Query& query = *held;
  PlayerId new_owner;
  // The first other player in the list takes over. With players 2, 5 and 7, player 2 inherits from
  // 5, and 5 inherits from 2. If nobody else is there, new_owner stays a default PlayerId.
  for (const PlayerId other : *entry->Players) {
    if (other != player) {
      new_owner = other;
      break;
    }
  }
  Transfer transfer;
  transfer.cell = cell;
  transfer.area = area;
  transfer.full_cell = full_cell;
  transfer.new_owner = new_owner;
  transfer.leaving = player;
  // Gathered locally, so the mutex is not held during the walk over the entities.
  std::vector<Entity> orphans;
  query.ForEachEntity([&](mp::MetadataComponent& metadata, Entity entity) {
    if (metadata.Owner() != player) return;
    // Checked first, so this tag wins over the one that allows a transfer.
    if (entity.HasTag<mp::KeepOwnerOnScopeLeaveTag>()) return;
    if (entity.HasTag<mp::AllowOwnershipTransferOnScopeLeaveTag>()) {
      metadata.SetOwner(new_owner);
      transfer.entities.push_back(metadata.NetId());
      return;
    }
    logger_.Debug("Entity {EntityId} queued for deletion due to disallowed ownership transfer", entity.Id());
    orphans.push_back(entity);
  });
  std::lock_guard lock(mutex_);
  orphans_.insert(orphans_.end(), orphans.begin(), orphans.end());
  if (!transfer.entities.empty()) transfers_.push_back(std::move(transfer));
}

// Lets a player who is alone in a scope take over the entities there that allow it. No message is
// queued: the snapshot system writes the metadata, owner included, when it serves the arrival.
void ServerTransferOwnershipSystem::Enter(PlayerId player, const std::optional<ScopeMembers>& entry) {
  if (!entry) return;
  // Set ahead of the check for being alone, as a joiner's snapshot is work for this update however
  // many players are there. DeleteOrphans reads the flag and resets it.
  joined_ = joined_ || queries_.Holds(entry->ScopeEntity);
  // The joiner must be in the list by now, so 1 means there is no one else. With others present
  // the owners stay as they are.
  if (entry->Players->size() != 1) return;
  ScopeQueries::Query* held = queries_.GetHeld(entry->ScopeEntity, kEntering);
  if (held == nullptr || held->GetEntityCount() == 0) return;
  ScopeQueries::Query& query = *held;
  query.ForEachEntity([&](mp::MetadataComponent& metadata, Entity entity) {
    if (metadata.Owner() == player) return;
    // An entity that keeps its owner is taken over only once that owner is no longer connected.
    if (entity.HasTag<mp::KeepOwnerOnScopeLeaveTag>() && scopes_.IsConnected(metadata.Owner())) return;
    metadata.SetOwner(player);
  });
}

void ServerTransferOwnershipSystem::OnPlayerLeftArea(PlayerId player, const AreaId& area) {
  Leave(player, scopes_.Area(area), false, area, FullCellId());
}

void ServerTransferOwnershipSystem::OnPlayerDeactivatedCell(PlayerId player, const FullCellId& cell) {
  Leave(player, scopes_.Cell(cell), true, AreaId(), cell);
}

void ServerTransferOwnershipSystem::OnPlayerJoinedArea(PlayerId player, const AreaId& area) {
  Enter(player, scopes_.Area(area));
}

void ServerTransferOwnershipSystem::OnPlayerActivatedCell(PlayerId player, const FullCellId& cell) {
  Enter(player, scopes_.Cell(cell));
}

// Moves the cell's transferable entities to the new master and queues one message for them. Unlike
// in Enter, an entity that keeps its owner is left alone even if that owner has disconnected.
void ServerTransferOwnershipSystem::OnCellMasterChanged(const FullCellId& cell, PlayerId master) {
  const std::optional<ScopeMembers> entry = scopes_.Cell(cell);
  if (!entry) return;
  ScopeQueries::Query* held = queries_.GetHeld(entry->ScopeEntity, kEntering);
  if (held == nullptr || held->GetEntityCount() == 0) return;
  ScopeQueries::Query& query = *held;
  Transfer transfer;
  transfer.cell = true;
  transfer.full_cell = cell;
  transfer.new_owner = master;
  query.ForEachEntity([&](mp::MetadataComponent& metadata, Entity entity) {
    if (metadata.Owner() == master || entity.HasTag<mp::KeepOwnerOnScopeLeaveTag>()) return;
    metadata.SetOwner(master);
    transfer.entities.push_back(metadata.NetId());
  });
  // If the master already owned everything that may move, there is nothing to tell.
  if (transfer.entities.empty()) return;
  std::lock_guard lock(mutex_);
  transfers_.push_back(std::move(transfer));
}

// Moves newly taken orphans into the waiting queue, may then sit out one update, and otherwise
// deletes up to the limit. With a limit of 2 and 5 orphans taken in at once, the first update
// deletes none and the next three delete 2, 2 and 1.
void ServerTransferOwnershipSystem::DeleteOrphans() {
  const bool took_in = !taken_orphans_.empty();
  for (const Entity& orphan : taken_orphans_) {
    // A save taken while the orphan waits for its turn must not bring it
    // back after a restart. The mark is also the queue's membership: an
    // orphan already marked waits already (its owner came back and left
    // again).
    if (world_.SetUnsaved(orphan, true)) doomed_.push_back(orphan);
  }
  taken_orphans_.clear();
  // Taking a departure in, or a joiner's snapshot, is this update's share
  // of the work: the orphans wait one.
  const bool give_way = (took_in || joined_) && !gave_way_ && !doomed_.empty();
  joined_ = false;
  gave_way_ = give_way;
  if (give_way) return;
  // Counts only orphans that were still alive. Those that died while waiting are dropped without
  // using up the limit.
  for (std::int32_t deleted = 0; deleted < deletions_per_update_ && !doomed_.empty();) {
    const Entity orphan = doomed_.front();
    doomed_.pop_front();
    world_.SetUnsaved(orphan, false);  // deleted (a reused id is another entity)
    if (!orphan.IsAlive()) continue;
    logger_.Debug("Entity {EntityId} is being deleted due to being orphaned", orphan.Id());
    // Goes through the command buffer, so the entity remains until playback.
    Buffer().DeleteEntity(orphan.Id());
    ++deleted;
  }
}

void ServerTransferOwnershipSystem::OnUpdate() {
  {
    // Swapping keeps the lock short, and what the handlers queue from here on waits for the next
    // update. Both taken lists must be empty at this point, or their old contents would land in
    // the queues again; that is why each is cleared after use.
    std::lock_guard lock(mutex_);
    taken_orphans_.swap(orphans_);
    taken_.swap(transfers_);
  }
  // Comes before the early return, because waiting orphans need their turn in updates without
  // transfers too.
  DeleteOrphans();
  if (taken_.empty()) return;
  // Reused from one update to the next on the same thread, so it has to be reset before each
  // message.
  thread_local transport::NetDataWriter writer(true, 64);
  // Areas first, then cells, each in the order queued.
  for (const bool cells : {false, true}) {
    for (const Transfer& transfer : taken_) {
      if (transfer.cell != cells) continue;
      writer.Reset();
      mp::OwnershipChangedMessageHeader{transfer.new_owner}.Write(writer);
      // No count is written: the ids simply follow the header up to the end of the message.
      for (const mp::NetworkId& id : transfer.entities) mp::PutNetworkId(writer, id);
      std::optional<ScopeMembers> entry;
      if (cells) {
        logger_.Information(
            "Sending cell {CellId} ownership transfer: {PlayerId} now owns {Entities} more entities",
            transfer.full_cell, transfer.new_owner, transfer.entities.size());
        entry = scopes_.Cell(transfer.full_cell);
        if (!entry)
          logger_.Debug("Cell {CellId} was deleted this tick, only its leaving player hears of the transfer",
                        transfer.full_cell);
      } else {
        logger_.Information(
            "Sending area {AreaId} ownership transfer: {PlayerId} now owns {Entities} more entities",
            transfer.area, transfer.new_owner, transfer.entities.size());
        entry = scopes_.Area(transfer.area);
        if (!entry)
          logger_.Debug("Area {AreaId} was deleted this tick, only its leaving player hears of the transfer",
                        transfer.area);
      }
      // The entry was looked up afresh, so the message goes to the players who are there now,
      // including any who came after the transfer was queued.
      if (entry) {
        scopes_.FlushInternedStrings();
        sender_.SendToMany(*entry->Players, std::nullopt, writer, DeliveryMethod::ReliableOrdered);
      }
      // The leaver is usually no longer in the list and is told separately. If players 2, 5 and 7
      // were there and 5 left, the list reaches 2 and 7, and this reaches 5. Had 5 come back
      // meanwhile, the list would include it, and the search avoids a second copy.
      if (!transfer.leaving.IsServer() && scopes_.IsConnected(transfer.leaving) &&
          !(entry && std::find(entry->Players->begin(), entry->Players->end(), transfer.leaving) !=
                         entry->Players->end())) {
        scopes_.FlushInternedStrings();
        sender_.SendToOne(transfer.leaving, writer, DeliveryMethod::ReliableOrdered);
      }
    }
  }
  taken_.clear();
}

}  // namespace halvern::relay::server::replication
