/*
 * Restores a connecting player's entities from the user's save slot and accepts them when exactly
 * one has the player archetype. GetEntities loads through a factory that tags what it creates with
 * PlayerSaveStateComponent, and MarkRestored then records on those tags which components came from
 * the save. An empty result means that nothing usable was restored.
 */
#include "halvern/save/persistence/PlayerSaveEntityProvider.hpp"

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/save/factory/SavableEntityFactory.hpp"

namespace halvern::relay::server::save::persistence {

namespace mp = api::multiplayer;

PlayerSaveEntityProvider::PlayerSaveEntityProvider(ISaveService& saves, api::Store& world,
                                                   mp::INetworkedEntityManager& entities,
                                                   api::ArchetypeId player_archetype,
                                                   mp::NetworkedComponentRegistry& registry,
                                                   logging::Logger logger)
    : saves_(saves),
      world_(world),
      entities_(entities),
      player_archetype_(player_archetype),
      ids_(registry),
      logger_(std::move(logger)) {}

std::vector<PlayerSaveEntityProvider::Entity> PlayerSaveEntityProvider::GetEntities(
    const PlayerConnectContext& context) {
  const api::PlayerId player = context.Player;
  factory::SavableEntityFactory factory(world_, entities_, player,
                                        [player](kelpie::engine::ecs::CreateEntityBatch& batch) {
                                          mp::PlayerSaveStateComponent save;
                                          save.SetPlayer(player);
                                          // Source 1 stands for restored in SaveSynchronizer:
                                          // HoldsBack lets such an entity through whatever its
                                          // status, and SaveCompletePart writes nothing unless the
                                          // player's scope has it.
                                          save.SetSource(1);
                                          batch.Add(save);
                                        });
  // The slot goes by the user's guid but the partition by this connection's player id, so a save
  // is found again under a different id.
  auto result = saves_.Load(factory, SaveSlot::ForPlayer(context.UserGuid),
                            SaveLoadOptions{context.ServerScope, SavePartition::ForPlayer(player)});
  if (!result) return {};
  if (result->Entities.empty()) {
    MarkRestored({});
    return {};
  }
  int scopes = 0;
  for (const auto& entity : result->Entities) scopes += IsPlayerScope(entity) ? 1 : 0;
  if (scopes == 1) {
    MarkRestored(result->Restored);
    return std::move(result->Entities);
  }
  logger_.Error("Save of {Player} does not hold exactly one player scope; creating a new player.",
                logging::LogScalar{player.ToString()});
  // Load has already created these entities in the world, so they must go before a new player is
  // made.
  for (const auto& entity : result->Entities) world_.EntityStore().DeleteEntity(entity.Id());
  return {};
}

void PlayerSaveEntityProvider::MarkRestored(std::span<const RestoredComponent> restored) {
  for (const auto& entry : restored) {
    std::uint8_t id = 0;
    if (entry.Component == nullptr || !ids_.TryGet(*entry.Component, id)) continue;
    if (!entry.Entity.HasComponent<mp::PlayerSaveStateComponent>()) continue;
    auto& save = entry.Entity.GetComponent<mp::PlayerSaveStateComponent>();
    // One entity can have several entries, so the id is added to the set gathered so far instead
    // of replacing it.
    save.SetRestoredComponents(save.RestoredComponents().With(id));
  }
}

bool PlayerSaveEntityProvider::IsPlayerScope(const Entity& entity) const {
  return entity.HasComponent<mp::MetadataComponent>() &&
         entity.GetComponent<mp::MetadataComponent>().Archetype() == player_archetype_;
}

}  // namespace halvern::relay::server::save::persistence
