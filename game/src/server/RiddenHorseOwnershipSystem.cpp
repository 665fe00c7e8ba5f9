/*
 * Keeps each ridden horse owned by the player who rides it, or by the player who owns the NPC
 * riding it. Horses ridden by players are settled inside the query loop; those ridden by NPCs are
 * set aside, because their riders' owners must first be collected with a second query. Both kinds
 * end in KeepWithRider, which either ends the ride or lists a tag and a transfer for OnUpdate to
 * apply last.
 */
#include "halvern/game/server/RiddenHorseOwnershipSystem.hpp"

#include "halvern/game/server/RuleSystemSupport.hpp"

namespace halvern::relay::server::vantor {

namespace mp = api::multiplayer;
using namespace relay::common::vantor::ecs::components;

RiddenHorseOwnershipSystem::RiddenHorseOwnershipSystem(ServerState& state,
                                                       replication::IReplicationSender& sender,
                                                       logging::Logger logger, MillisecondClock clock)
    : QuerySystem("RiddenHorseOwnershipSystem"),
      state_(state),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      limiter_(std::chrono::seconds(1), logging::LogRateLimiter::kDefaultSlots, LimiterClock(clock_)),
      transfer_(state, sender) {}

void RiddenHorseOwnershipSystem::OnUpdate() {
  const std::uint64_t n = updates_++;
  if (n % kPassInterval != 0) return;
  npc_ridden_.clear();
  tag_additions_.clear();
  transfers_.clear();
  Query()->ForEachEntity([this](mp::MetadataComponent& metadata, RiddenBy& ridden, Entity horse) {
    ContainEntity(logger_, limiter_, metadata, "RiddenHorseOwnershipSystem",
                  [&] { Evaluate(metadata, ridden, horse); });
  });
  // The index of NPC owners covers every entity with a ref id, so it is built only in passes that
  // have a horse to look up.
  if (!npc_ridden_.empty()) {
    CollectNpcOwners();
    for (const Entity& horse : npc_ridden_) {
      if (!horse.IsAlive()) continue;
      ContainEntity(logger_, limiter_, horse.GetComponent<mp::MetadataComponent>(),
                    "RiddenHorseOwnershipSystem", [&] { FollowNpcRider(horse); });
    }
  }
  for (const Entity& horse : tag_additions_)
    if (horse.IsAlive()) horse.AddTag<mp::KeepOwnerOnScopeLeaveTag>();
  for (const Record& record : transfers_) {
    if (!record.Horse.IsAlive()) continue;
    const auto& metadata = record.Horse.GetComponent<mp::MetadataComponent>();
    const mp::NetworkId id = metadata.NetId();
    const PlayerId owner = metadata.Owner();
    const auto result = transfer_.Transfer(record.Horse, record.NewOwner, record.Cell);
    // After a failed transfer the owner still differs from the rider, so the next pass lists the
    // horse again.
    if (result.Outcome == NpcOwnershipTransfer::Kind::Moved)
      logger_.Information(
          "Horse {NetId} now owned by its rider {Rider} in cell {Cell}, taken from {OldOwner}", id,
          record.NewOwner, record.Cell, result.Previous);
    else
      NpcOwnershipTransfer::LogNotMoved(logger_, limiter_, owner, result.Outcome, id, record.NewOwner,
                                        record.Cell);
  }
}

// PlayerId() as the rider marks the horse as not ridden, and Evaluate then passes over it.
void RiddenHorseOwnershipSystem::ClearRider(RiddenBy& ridden) {
  ridden.SetRider(PlayerId());
  ridden.SetRiderRefId(0);
}

void RiddenHorseOwnershipSystem::Evaluate(const mp::MetadataComponent& metadata, RiddenBy& ridden,
                                          const Entity& horse) {
  if (ridden.Rider().IsServer()) return;
  // Ref id 0 means the player is in the saddle. Any other value names the NPC that is, and Rider
  // then holds that NPC's owner.
  if (ridden.RiderRefId() == 0)
    KeepWithRider(metadata, ridden, horse);
  else
    npc_ridden_.push_back(horse);
}

// Maps the ref id of each entity to its owner. The index is emptied and refilled for each pass,
// and sealed after the last Add and before FollowNpcRider searches it. The query object is built
// once and kept.
void RiddenHorseOwnershipSystem::CollectNpcOwners() {
  if (!owner_query_) owner_query_ = std::make_unique<OwnerQuery>(*CurrentStore());
  npc_owners_.Clear();
  owner_query_->ForEachEntity([this](mp::MetadataComponent& metadata, RefIdComponent& ref, Entity) {
    npc_owners_.Add(ref.RefId(), metadata.Owner());
  });
  npc_owners_.Seal();
}

// Brings Rider up to date with the NPC's present owner before the usual check. Example: NPC 0x1A2B
// rides with Rider A, but the NPC now belongs to B; Rider becomes B, and KeepWithRider then lists
// the horse for B.
void RiddenHorseOwnershipSystem::FollowNpcRider(const Entity& horse) {
  const auto& metadata = horse.GetComponent<mp::MetadataComponent>();
  auto& ridden = horse.GetComponent<RiddenBy>();
  const PlayerId* owner = npc_owners_.Find(ridden.RiderRefId());
  // An NPC that is not in the index and one the server owns are treated alike: the ride ends.
  if (owner == nullptr || owner->IsServer()) {
    logger_.Information("Horse {NetId} is no longer ridden, nobody simulates its rider npc {RiderRefId:X}",
                        metadata.NetId(), ridden.RiderRefId());
    ClearRider(ridden);
    return;
  }
  if (ridden.Rider() != *owner) {
    logger_.Information("Horse {NetId} follows its rider npc {RiderRefId:X} from {Previous} to {Owner}",
                        metadata.NetId(), ridden.RiderRefId(), ridden.Rider(), *owner);
    ridden.SetRider(*owner);
  }
  KeepWithRider(metadata, ridden, horse);
}

void RiddenHorseOwnershipSystem::KeepWithRider(const mp::MetadataComponent& metadata, RiddenBy& ridden,
                                               const Entity& horse) {
  const mp::CellScopeComponent* scope = CellScopeOf(horse);
  if (scope == nullptr) return;
  const api::FullCellId cell = scope->Cell();
  const ServerState::AreaEntry* area = state_.TryGetAreaEntry(cell.Area());
  // The test is by area and not by cell, so a rider in another cell of the same area keeps the
  // horse. The log line comes before ClearRider, which wipes the name it prints.
  if (area == nullptr || !Holds(area->Players, ridden.Rider())) {
    logger_.Information("Horse {NetId} is no longer ridden, {Rider} left its area", metadata.NetId(),
                        ridden.Rider());
    ClearRider(ridden);
    return;
  }
  // The tag and the transfer are independent: a horse its rider already owns may still need the
  // tag, and the other way round.
  if (!horse.HasTag<mp::KeepOwnerOnScopeLeaveTag>()) tag_additions_.push_back(horse);
  if (metadata.Owner() != ridden.Rider()) transfers_.push_back(Record{horse, cell, ridden.Rider()});
}

}  // namespace halvern::relay::server::vantor
