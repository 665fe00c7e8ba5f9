/*
 * Two services that put state right through server events: one binds a new main character to its
 * player and revives it if dead, the other deletes NPCs that a save brought back twice. Start
 * subscribes and Stop unsubscribes; the token makes repeated calls harmless.
 */
#include "halvern/game/server/VantorStartupServices.hpp"

#include <unordered_map>

#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "kelpie/ecs/Query.hpp"

namespace halvern::relay::server::vantor {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using namespace relay::common::vantor::ecs::components;

void VantorMainCharacterInitializer::Start() {
  if (token_) return;
  token_ = state_.OnPlayerEntityCreated.Add(
      [](const ecs::Entity& entity, const PlayerConnectContext& context) { Init(entity, context); });
}

void VantorMainCharacterInitializer::Stop() {
  if (!token_) return;
  state_.OnPlayerEntityCreated.Remove(*token_);
  token_.reset();
}

void VantorMainCharacterInitializer::Init(const ecs::Entity& entity, const PlayerConnectContext& context) {
  MainCharacterComponent main;
  // Entities without the component are not main characters and are left alone. This fills a copy,
  // which is why it has to be added back below.
  if (!entity.TryGetComponent(main)) return;
  main.SetPlayerId(context.Player);
  // The add goes through the store, so the player index follows.
  entity.AddComponent(main);
  Revive(entity);
}

void VantorMainCharacterInitializer::Revive(const ecs::Entity& entity) {
  if (entity.IsNull()) throw ecs::Entity::EntityNullException(entity);
  if (!entity.HasComponent<VitalsComponent>()) return;
  auto& vitals = entity.GetComponent<VitalsComponent>();
  // Example: base 100 and health 0 gives 100, while health 30 stays 30. A base of 0 is not taken
  // as dead.
  if (vitals.HpBase() > 0.0f && vitals.Hp() <= 0.0f) vitals.SetHp(vitals.HpBase());
}

void VantorLoadedNpcSweep::Start() {
  if (token_) return;
  // The handler captures this, so Stop must run before the object goes away.
  token_ = state_.OnWorldEntityCreated.Add([this](const ecs::Entity&) { Sweep(); });
}

void VantorLoadedNpcSweep::Stop() {
  if (!token_) return;
  state_.OnWorldEntityCreated.Remove(*token_);
  token_.reset();
}

void VantorLoadedNpcSweep::Sweep() {
  auto filter = std::make_shared<ecs::QueryFilter>();
  // Summons are left out, so two that share a ref id both survive.
  filter->WithoutAnyComponents(ecs::Generic<SummonedByComponent>::Types());
  ecs::ArchetypeQuery<mp::MetadataComponent, RefIdComponent, ParentCellComponent, CellHandoffTargetComponent>
      query(store_, filter);
  std::unordered_map<std::uint32_t, mp::NetworkId> kept;
  std::vector<ecs::Entity> doomed;
  query.ForEachEntity([&](mp::MetadataComponent& metadata, RefIdComponent& ref, ParentCellComponent&,
                          CellHandoffTargetComponent&, ecs::Entity entity) {
    const std::uint32_t id = ref.RefId();
    // Ref id 0 identifies nothing, so entities that carry it are not duplicates of each other.
    if (id == 0) return;
    // The first entity visited with a ref id is kept. Example: ref 0x10 comes up as 5 and then as
    // 9, so 5 stays and 9 is deleted.
    auto [it, first] = kept.try_emplace(id, metadata.NetId());
    if (first) return;
    logger_.Error("Npc ref {RefId:X} came back from the save as {NetId} and {Kept}, deleting {NetId}", id,
                  metadata.NetId(), it->second, metadata.NetId());
    doomed.push_back(entity);
  });
  // Deleted after the loop, so the store does not change under the query.
  if (!doomed.empty()) entities_.DeleteEntities(doomed, false);
}

}  // namespace halvern::relay::server::vantor
