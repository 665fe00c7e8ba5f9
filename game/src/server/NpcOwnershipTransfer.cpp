/*
 * Moves an NPC, horse or summon to a new owner and tells the players concerned. Transfer makes all
 * its checks before it changes anything, so any outcome but Moved leaves the owner as it was. The
 * ownership systems call it after their query loops and pass failures to LogNotMoved.
 */
#include "halvern/game/server/NpcOwnershipTransfer.hpp"

#include "halvern/game/server/RuleSystemSupport.hpp"
#include "halvern/replication/OwnershipChangedMessageHeader.hpp"

namespace halvern::relay::server::vantor {

namespace mp = api::multiplayer;

NpcOwnershipTransfer::Result NpcOwnershipTransfer::Transfer(const kelpie::engine::ecs::Entity& npc,
                                                            PlayerId new_owner, const api::FullCellId& cell) {
  // Dead also covers an entity that lives but has no metadata, and so no owner to change.
  if (!npc.IsAlive() || !npc.HasComponent<mp::MetadataComponent>()) return {Kind::Dead, {}};
  // Checked before anything changes: the announcement needs the cell's players.
  const ServerState::CellEntry* entry = state_.TryGetCellEntry(cell);
  if (entry == nullptr) return {Kind::NoCellEntry, {}};
  // The server needs no player entry, so a move to it passes this check.
  if (!new_owner.IsServer() && state_.TryGetPlayerEntry(new_owner) == nullptr) return {Kind::OwnerGone, {}};
  auto& metadata = npc.GetComponent<mp::MetadataComponent>();
  // Read before SetOwner overwrites it; the notice below and the result both need the old owner.
  const PlayerId previous = metadata.Owner();
  metadata.SetOwner(new_owner);
  writer_.Reset();
  mp::OwnershipChangedMessageHeader{new_owner}.Write(writer_);
  mp::PutNetworkId(writer_, metadata.NetId());
  state_.FlushInternedStrings();
  sender_.SendToMany(entry->Players, std::nullopt, writer_, DeliveryMethod::ReliableOrdered);
  // The previous owner hears of it even when it no longer has the cell active.
  if (!previous.IsServer() && !Holds(entry->Players, previous) &&
      state_.TryGetPlayerEntry(previous) != nullptr) {
    state_.FlushInternedStrings();
    sender_.SendToOne(previous, writer_, DeliveryMethod::ReliableOrdered);
  }
  return {Kind::Moved, previous};
}

void NpcOwnershipTransfer::LogNotMoved(const logging::Logger& logger, logging::LogRateLimiter& limiter,
                                       PlayerId source, Kind outcome, mp::NetworkId id, PlayerId new_owner,
                                       const api::FullCellId& cell) {
  // The warnings are limited per source, for which callers pass the current owner. Dead writes
  // nothing.
  const logging::LimitedLog log(logger, limiter, source.Value());
  if (outcome == Kind::NoCellEntry)
    log.Warning("Npc {NetId} keeps its owner: cell {Cell} has no entry to tell of a move to {Owner}", id,
                cell, new_owner);
  else if (outcome == Kind::OwnerGone)
    log.Warning("Npc {NetId} keeps its owner: {Owner} is not connected", id, new_owner);
}

}  // namespace halvern::relay::server::vantor
