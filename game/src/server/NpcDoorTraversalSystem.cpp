/*
 * Watches NPCs whose owner leaves their cell, as when following a player through a load door, and
 * holds LoadDoorTraversalTag on them until the outcome is known. While the tag is set,
 * NpcCombatOwnershipSystem leaves the NPC alone. Evaluate sorts each NPC into lists as traversing,
 * settled or to be deleted, and OnUpdate applies these lists after the query loop. The memory
 * between evaluations is kept by entity id: the owner's area join count when the wait began, and
 * whether an NPC that left had a hand-off target.
 */
#include "halvern/game/server/NpcDoorTraversalSystem.hpp"

#include "halvern/game/VantorTags.hpp"
#include "halvern/game/server/RuleSystemSupport.hpp"

namespace halvern::relay::server::vantor {

namespace mp = api::multiplayer;
using namespace relay::common::vantor::ecs::components;
using relay::common::vantor::DoorFollowResult;

NpcDoorTraversalSystem::NpcDoorTraversalSystem(ServerState& state, logging::Logger logger,
                                               MillisecondClock clock)
    : QuerySystem("NpcDoorTraversalSystem"),
      state_(state),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      limiter_(std::chrono::seconds(1), logging::LogRateLimiter::kDefaultSlots, LimiterClock(clock_)) {
  joined_token_ = state_.OnPlayerJoinedArea.Add(
      [this](PlayerId player, const api::AreaId& area) { OnPlayerJoinedAreaHandler(player, area); });
}

// The handler captures this, so the subscription must end before the object does.
NpcDoorTraversalSystem::~NpcDoorTraversalSystem() { state_.OnPlayerJoinedArea.Remove(joined_token_); }

void NpcDoorTraversalSystem::OnPlayerJoinedAreaHandler(PlayerId player, const api::AreaId&) {
  ++area_joins_[player];
}

// A count that only grows. Evaluate compares two readings of it, so a player who has not joined an
// area yet can simply read as 0.
std::int32_t NpcDoorTraversalSystem::AreaJoins(PlayerId player) const {
  auto it = area_joins_.find(player);
  return it == area_joins_.end() ? 0 : it->second;
}

bool NpcDoorTraversalSystem::HasHandoffTarget(const Entity& npc) {
  return npc.HasComponent<CellHandoffTargetComponent>() &&
         !npc.GetComponent<CellHandoffTargetComponent>().Cell().IsEmpty();
}

void NpcDoorTraversalSystem::OnUpdate() {
  // Every update: a target the hand-off consumes before the next evaluation is still noticed.
  Query()->ForEachEntity([this](mp::MetadataComponent& metadata, DoorFollow& door, Entity npc) {
    ContainEntity(logger_, limiter_, metadata, "NpcDoorTraversalSystem", [&] { NoteLeftHandoff(door, npc); });
  });
  // The hand-off scan above runs on every update; the evaluation below only when the count is a
  // multiple of kPassInterval.
  const std::uint64_t n = updates_++;
  if (n % kPassInterval != 0) return;
  ++pass_;
  traversing_.clear();
  settled_.clear();
  clear_target_.clear();
  delete_.clear();
  Query()->ForEachEntity([this](mp::MetadataComponent& metadata, DoorFollow& door, Entity npc) {
    ContainEntity(logger_, limiter_, metadata, "NpcDoorTraversalSystem",
                  [&] { Evaluate(metadata, door, npc); });
  });
  // Forget the entities this evaluation did not visit.
  wait_start_.ForgetUnseen(pass_);
  left_with_target_.ForgetUnseen(pass_);
  left_without_target_.ForgetUnseen(pass_);

  // The tag is checked first because an NPC is listed here again on each evaluation for as long as
  // it traverses.
  for (const Entity& npc : traversing_)
    if (npc.IsAlive() && !npc.HasTag<LoadDoorTraversalTag>()) npc.AddTag<LoadDoorTraversalTag>();
  for (const Entity& npc : clear_target_) {
    if (!npc.IsAlive() || !npc.HasComponent<CellHandoffTargetComponent>()) continue;
    auto& target = npc.GetComponent<CellHandoffTargetComponent>();
    if (!target.Cell().IsEmpty()) target.SetCell(api::FullCellId{});
  }
  for (const Entity& npc : settled_) {
    if (!npc.IsAlive()) continue;
    // Settling returns the NPC to its starting state: no tag, no notes, result Unknown and no
    // followed player. A verdict left standing would be judged again the next time the owner
    // leaves the cell.
    if (npc.HasTag<LoadDoorTraversalTag>()) npc.RemoveTag<LoadDoorTraversalTag>();
    left_with_target_.Erase(npc.Id());
    left_without_target_.Erase(npc.Id());
    if (!npc.HasComponent<DoorFollow>()) continue;
    auto& door = npc.GetComponent<DoorFollow>();
    door.SetResult(DoorFollowResult::Unknown);
    door.SetFollowedPlayer(PlayerId());
  }
  for (const Entity& npc : delete_) {
    if (!npc.IsAlive()) continue;
    logger_.Information(
        "Npc {NetId} left through a load door to an unknown cell, deleted until its owner finds it again",
        npc.GetComponent<mp::MetadataComponent>().NetId());
    Buffer().DeleteEntity(npc.Id());
  }
}

void NpcDoorTraversalSystem::NoteLeftHandoff(const DoorFollow& door, const Entity& npc) {
  if (door.Result() == DoorFollowResult::Left && HasHandoffTarget(npc))
    left_with_target_.Set(npc.Id(), Seen{}, pass_);
}

// Only the wait is dropped at once. The tag and the component are reset in OnUpdate, after the
// loop.
void NpcDoorTraversalSystem::Settle(const Entity& npc) {
  wait_start_.Erase(npc.Id());
  settled_.push_back(npc);
}

void NpcDoorTraversalSystem::Evaluate(const mp::MetadataComponent& metadata, const DoorFollow& door,
                                      const Entity& npc) {
  const std::int32_t id = npc.Id();
  // Touch marks the entries as seen in this pass; ForgetUnseen then drops those of entities the
  // query no longer returned.
  wait_start_.Touch(id, pass_);
  left_with_target_.Touch(id, pass_);
  left_without_target_.Touch(id, pass_);
  const DoorFollowResult result = door.Result();
  if (result == DoorFollowResult::Left) {
    EvaluateLeft(npc, metadata.NetId(), metadata.Owner(), door.FollowedPlayer());
    return;
  }
  const mp::CellScopeComponent* scope = CellScopeOf(npc);
  const PlayerId owner = metadata.Owner();
  if (scope == nullptr) return Settle(npc);
  const api::FullCellId cell = scope->Cell();
  const ServerState::CellEntry* entry = state_.TryGetCellEntry(cell);
  // With the owner in the cell, or no player owning the NPC, there is nothing to wait for.
  if (entry == nullptr || owner.IsServer() || Holds(entry->Players, owner)) return Settle(npc);

  // The owner has left the NPC's cell.
  std::int32_t* start = wait_start_.Find(id);
  if (start == nullptr) {
    // Remembers the owner's join count at the first evaluation that finds it gone, so joins starts
    // at 0 and counts only the areas entered since.
    wait_start_.Set(id, AreaJoins(owner), pass_);
    start = wait_start_.Find(id);
    logger_.Information(
        "Npc {NetId} stays with its owner {Owner}, who left cell {Cell}, until the load door verdict settles",
        metadata.NetId(), owner, cell);
  }
  const std::int32_t joins = AreaJoins(owner) - *start;
  // Example: the wait began at count 4. At 4 an Unknown verdict still waits; at 5 it settles,
  // since the owner has arrived without one. Followed still waits at 5, because that join is the
  // trip through the door itself, and settles at 6.
  switch (result) {
    case DoorFollowResult::Unknown:
      if (joins == 0)
        traversing_.push_back(npc);
      else
        Settle(npc);
      return;
    case DoorFollowResult::Followed:
      // A verdict that names a player other than the present owner does not hold the NPC back.
      if (door.FollowedPlayer() == owner && joins <= 1)
        traversing_.push_back(npc);
      else
        Settle(npc);
      return;
    case DoorFollowResult::Stayed:
      Settle(npc);
      return;
    default:
      // A value the owner's client wrote that no verdict has: settled.
      logging::LimitedLog(logger_, limiter_, owner.Value())
          .Warning("Npc {NetId} reported the unknown door follow result {Result}, its traversal is settled",
                   metadata.NetId(), static_cast<std::uint32_t>(result));
      Settle(npc);
      return;
  }
}

// Handles an NPC reported as Left, whose hand-off target tells where it went. A target present
// means it is under way; a target seen earlier and now gone means it has arrived. With no target
// ever seen, the first evaluation waits and the second deletes the NPC.
void NpcDoorTraversalSystem::EvaluateLeft(const Entity& npc, mp::NetworkId id, PlayerId owner,
                                          PlayerId followed) {
  wait_start_.Erase(npc.Id());
  // The NPC was given to someone other than the player it followed, so the old target is emptied
  // and can no longer move it.
  if (!owner.IsServer() && owner != followed) {
    logger_.Information(
        "Npc {NetId} went to {Owner} while away through a load door, settled where its new owner brought it",
        id, owner);
    if (npc.HasComponent<CellHandoffTargetComponent>()) clear_target_.push_back(npc);
    settled_.push_back(npc);
    return;
  }
  if (HasHandoffTarget(npc)) {
    left_with_target_.Set(npc.Id(), Seen{}, pass_);
    traversing_.push_back(npc);
    return;
  }
  // Erase reports whether a note existed, so this both tests for an earlier target and uses the
  // note up.
  if (left_with_target_.Erase(npc.Id())) {
    logger_.Information("Npc {NetId} arrived where its load door led, its traversal is settled", id);
    settled_.push_back(npc);
    return;
  }
  // One evaluation of grace, in case the target is written later than the Left result.
  if (!left_without_target_.Contains(npc.Id())) {
    left_without_target_.Set(npc.Id(), Seen{}, pass_);
    traversing_.push_back(npc);
    return;
  }
  left_without_target_.Erase(npc.Id());
  delete_.push_back(npc);
}

}  // namespace halvern::relay::server::vantor
