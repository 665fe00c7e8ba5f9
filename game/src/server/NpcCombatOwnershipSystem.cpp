/*
 * Once every kPassInterval updates, decides which player should own each NPC that has a combat
 * target, so that a fight goes to a player taking part and an NPC does not stay with an owner who
 * has left its cell. The query loop only fills lists; tags and owners change after it, so the
 * store is not altered while it is iterated. Evaluate therefore judges by the tags as they stood
 * when the pass began. NpcOwnershipTransfer carries out and announces the moves.
 */
#include "halvern/game/server/NpcCombatOwnershipSystem.hpp"

#include "halvern/game/VantorTags.hpp"
#include "halvern/game/server/RuleSystemSupport.hpp"

namespace halvern::relay::server::vantor {

namespace mp = api::multiplayer;
using namespace relay::common::vantor::ecs::components;

NpcCombatOwnershipSystem::NpcCombatOwnershipSystem(ServerState& state, mp::INetworkedEntityManager& entities,
                                                   replication::IReplicationSender& sender,
                                                   logging::Logger logger, MillisecondClock clock)
    : QuerySystem("NpcCombatOwnershipSystem"),
      state_(state),
      entities_(entities),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      limiter_(std::chrono::seconds(1), logging::LogRateLimiter::kDefaultSlots, LimiterClock(clock_)),
      transfer_(state, sender) {}

void NpcCombatOwnershipSystem::OnUpdate() {
  const std::uint64_t n = updates_++;
  if (n % kPassInterval != 0) return;
  tag_additions_.clear();
  tag_removals_.clear();
  transfers_.clear();
  Query()->ForEachEntity([this](mp::MetadataComponent& metadata, CombatTarget& target, Entity npc) {
    ContainEntity(logger_, limiter_, metadata, "NpcCombatOwnershipSystem",
                  [&] { Evaluate(metadata, target, npc); });
  });
  for (const Entity& npc : tag_additions_)
    if (npc.IsAlive()) npc.AddTag<mp::KeepOwnerOnScopeLeaveTag>();
  for (const Entity& npc : tag_removals_)
    if (npc.IsAlive()) npc.RemoveTag<mp::KeepOwnerOnScopeLeaveTag>();
  for (const Record& record : transfers_) {
    if (!record.Npc.IsAlive()) continue;
    const mp::NetworkId id = record.Npc.GetComponent<mp::MetadataComponent>().NetId();
    const PlayerId owner = record.Npc.GetComponent<mp::MetadataComponent>().Owner();
    const auto result = transfer_.Transfer(record.Npc, record.NewOwner, record.Cell);
    if (result.Outcome == NpcOwnershipTransfer::Kind::Moved)
      logger_.Information("Npc {NetId} now owned by {Owner} in cell {Cell}, taken from {OldOwner}", id,
                          record.NewOwner, record.Cell, result.Previous);
    else
      NpcOwnershipTransfer::LogNotMoved(logger_, limiter_, owner, result.Outcome, id, record.NewOwner,
                                        record.Cell);
  }
}

// A player without an entry becomes PlayerId(), which stands for the server, so callers need to
// test only IsServer().
PlayerId NpcCombatOwnershipSystem::ConnectedOrServer(PlayerId player) const {
  return player.IsServer() || state_.TryGetPlayerEntry(player) != nullptr ? player : PlayerId();
}

// Finds the player who owns what the NPC is fighting. With main_character set, the target must be
// a main character; otherwise anything a player owns will do, such as another NPC. The output may
// be overwritten even when the result is false, so read it only after true.
bool NpcCombatOwnershipSystem::TryGetTargetPlayer(const CombatTarget& target, bool main_character,
                                                  PlayerId& player) {
  Entity fought;
  if (!entities_.TryGetEntityByNetworkId(target.Target(), fought) || !fought.IsAlive()) return false;
  if (main_character && !fought.HasComponent<MainCharacterComponent>()) return false;
  player = fought.GetComponent<mp::MetadataComponent>().Owner();
  return !player.IsServer();
}

void NpcCombatOwnershipSystem::Evaluate(const mp::MetadataComponent& metadata, const CombatTarget& target,
                                        const Entity& npc) {
  // Summons and horses with a rider are left to SummonLifetimeSystem and
  // RiddenHorseOwnershipSystem. Without these exits the branch for NPCs out of combat would take
  // off the keep tag that those systems add.
  if (npc.HasComponent<SummonedByComponent>() || npc.HasTag<LoadDoorTraversalTag>()) return;
  if (npc.HasComponent<RiddenByComponent>() && !npc.GetComponent<RiddenByComponent>().Rider().IsServer())
    return;

  const bool in_combat = !target.Target().IsZero();
  const bool keep = npc.HasTag<mp::KeepOwnerOnScopeLeaveTag>();
  if (in_combat && !keep) tag_additions_.push_back(npc);
  if (!in_combat && keep) tag_removals_.push_back(npc);

  const mp::CellScopeComponent* scope = CellScopeOf(npc);
  if (scope == nullptr) return;
  const api::FullCellId cell = scope->Cell();
  const ServerState::CellEntry* entry = state_.TryGetCellEntry(cell);
  if (entry == nullptr) return;
  // A master that has gone counts as none.
  const PlayerId master = ConnectedOrServer(scope->Master());
  const PlayerId owner = metadata.Owner();

  // An NPC the server owns goes to the cell's master at once, fight or no fight, and stays put
  // while there is none.
  if (owner.IsServer()) {
    if (!master.IsServer()) transfers_.push_back(Record{npc, cell, master});
    return;
  }
  PlayerId candidate;
  // Holds only on the pass that first sees the fight, because the keep tag is added at its end.
  // Example: A owns the NPC and it attacks B's main character in the same cell, so B gets it; if
  // it turns on A later, the tag is set and B keeps it.
  if (in_combat && !keep && TryGetTargetPlayer(target, true, candidate) && candidate != owner &&
      Holds(entry->Players, candidate)) {
    transfers_.push_back(Record{npc, cell, candidate});
    return;
  }
  if (Holds(entry->Players, owner)) return;
  // The owner has left the cell.
  if (in_combat && TryGetTargetPlayer(target, false, candidate) && candidate != owner &&
      Holds(entry->Players, candidate)) {
    transfers_.push_back(Record{npc, cell, candidate});
    return;
  }
  // Without a connected master this hands the NPC to the server.
  transfers_.push_back(Record{npc, cell, master});
}

}  // namespace halvern::relay::server::vantor
