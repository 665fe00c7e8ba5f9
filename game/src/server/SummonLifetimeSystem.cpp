/*
 * Deletes summons that have lost their owner or master, expired or died, and keeps the others with
 * their master's player. Each pass first indexes the possible NPC masters by ref id and reads the
 * clock once, then Decide puts summons on lists, and OnUpdate works these off after the loop. A
 * summon on the deletion list is on no other list, since Decide returns as soon as it finds a
 * reason.
 */
#include "halvern/game/server/SummonLifetimeSystem.hpp"

#include "halvern/game/server/RuleSystemSupport.hpp"

namespace halvern::relay::server::vantor {

namespace mp = api::multiplayer;
using namespace relay::common::vantor::ecs::components;

namespace {
// A character is dead when it has a base health and no health left.
bool IsDead(const VitalsComponent& vitals) { return vitals.HpBase() > 0 && vitals.Hp() <= 0; }
}  // namespace

std::string NpcMaster::ToString() const {
  return "NpcMaster { Owner = " + Owner.ToString() + ", IsDead = " + (IsDead ? "True" : "False") + " }";
}

SummonLifetimeSystem::SummonLifetimeSystem(ServerState& state, replication::IReplicationSender& sender,
                                           logging::Logger logger, MillisecondClock clock)
    : QuerySystem("SummonLifetimeSystem"),
      state_(state),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      limiter_(std::chrono::seconds(1), logging::LogRateLimiter::kDefaultSlots, LimiterClock(clock_)),
      transfer_(state, sender) {}

// False for the server too, so a summon the server owns counts as one whose owner left.
bool SummonLifetimeSystem::Connected(PlayerId player) const {
  return !player.IsServer() && state_.TryGetPlayerEntry(player) != nullptr;
}

// A summon without a cell, or in an area without an entry, gives false, and the summon then stays
// with its present owner.
bool SummonLifetimeSystem::MasterInArea(const Entity& summon, PlayerId player) const {
  const mp::CellScopeComponent* scope = CellScopeOf(summon);
  if (scope == nullptr) return false;
  const ServerState::AreaEntry* area = state_.TryGetAreaEntry(scope->Cell().Area());
  return area != nullptr && Holds(area->Players, player);
}

void SummonLifetimeSystem::OnUpdate() {
  const std::uint64_t n = updates_++;
  if (n % kPassInterval != 0) return;
  // Without summons the pass ends before the index of masters is built.
  if (Query()->GetEntityCount() == 0) return;
  CollectNpcMasters();
  deletions_.clear();
  transfers_.clear();
  tag_additions_.clear();
  // One reading for the whole pass, so all summons are measured against the same time.
  now_ = clock_();
  Query()->ForEachEntity([this](mp::MetadataComponent& metadata, SummonedBy& summoned, Entity summon) {
    ContainEntity(logger_, limiter_, metadata, "SummonLifetimeSystem",
                  [&] { Decide(metadata, summoned, summon); });
  });
  for (const Deletion& deletion : deletions_) {
    if (!deletion.Summon.IsAlive()) continue;
    logger_.Information("Summon {NetId} deleted, {Reason}",
                        deletion.Summon.GetComponent<mp::MetadataComponent>().NetId(), deletion.Reason);
    Buffer().DeleteEntity(deletion.Summon.Id());
  }
  for (const Move& move : transfers_) TransferSummon(move.Summon, move.NewOwner);
  for (const Entity& summon : tag_additions_)
    if (summon.IsAlive()) summon.AddTag<mp::KeepOwnerOnScopeLeaveTag>();
}

// Only entities with vitals enter the index, so a master without them is reported as gone, not as
// alive. Seal comes after the last Add and before Decide searches.
void SummonLifetimeSystem::CollectNpcMasters() {
  if (!master_query_) master_query_ = std::make_unique<MasterQuery>(*CurrentStore());
  npc_masters_.Clear();
  master_query_->ForEachEntity(
      [this](mp::MetadataComponent& metadata, RefIdComponent& ref, VitalsComponent& vitals, Entity) {
        npc_masters_.Add(ref.RefId(), NpcMaster{metadata.Owner(), IsDead(vitals)});
      });
  npc_masters_.Seal();
}

// The order of the checks picks the reason that is logged: a summon that has both expired and died
// is deleted as expired.
void SummonLifetimeSystem::Decide(const mp::MetadataComponent& metadata, const SummonedBy& summoned,
                                  const Entity& summon) {
  const PlayerId owner = metadata.Owner();
  if (!Connected(owner)) return deletions_.push_back({summon, "its owner left"});
  // The expiry moment itself counts as expired: with ExpiresAtMs 5000 a summon survives a pass at
  // 4999 and is deleted at 5000.
  if (summoned.Expires() && now_ >= summoned.ExpiresAtMs())
    return deletions_.push_back({summon, "it expired"});
  if (summon.HasComponent<VitalsComponent>() && IsDead(summon.GetComponent<VitalsComponent>()))
    return deletions_.push_back({summon, "it died"});
  // The server as master player means the master is an NPC, found by its ref id.
  if (summoned.MasterPlayer().IsServer()) {
    const NpcMaster* master = npc_masters_.Find(summoned.MasterRefId());
    if (master == nullptr) return deletions_.push_back({summon, "its master is gone"});
    if (master->IsDead) return deletions_.push_back({summon, "its master died"});
    // When the master's owner is the server or has gone, the summon stays where it is for now; a
    // later pass looks again.
    if (master->Owner == owner || !Connected(master->Owner)) return;
    transfers_.push_back({summon, master->Owner});
    return;
  }
  if (!Connected(summoned.MasterPlayer())) return deletions_.push_back({summon, "its master is gone"});
  // Only summons of players get the tag here. It lets the summon stay with its owner when that
  // player leaves the cell.
  if (!summon.HasTag<mp::KeepOwnerOnScopeLeaveTag>()) tag_additions_.push_back(summon);
  // Moved only once the master is in the summon's area. Example: B owns A's summon and A is
  // elsewhere, so B keeps it; when A enters the area, the next pass gives it to A.
  if (owner != summoned.MasterPlayer() && MasterInArea(summon, summoned.MasterPlayer()))
    transfers_.push_back({summon, summoned.MasterPlayer()});
}

void SummonLifetimeSystem::TransferSummon(const Entity& summon, PlayerId new_owner) {
  if (!summon.IsAlive()) return;
  const mp::CellScopeComponent* scope = CellScopeOf(summon);
  if (scope == nullptr) return;
  const api::FullCellId cell = scope->Cell();
  const auto& metadata = summon.GetComponent<mp::MetadataComponent>();
  // Id and owner are read before the transfer, which replaces the owner on success.
  const mp::NetworkId id = metadata.NetId();
  const PlayerId owner = metadata.Owner();
  const auto result = transfer_.Transfer(summon, new_owner, cell);
  if (result.Outcome == NpcOwnershipTransfer::Kind::Moved)
    logger_.Information("Summon {NetId} follows its master to {Owner}, taken from {OldOwner}", id, new_owner,
                        result.Previous);
  else
    NpcOwnershipTransfer::LogNotMoved(logger_, limiter_, owner, result.Outcome, id, new_owner, cell);
}

}  // namespace halvern::relay::server::vantor
