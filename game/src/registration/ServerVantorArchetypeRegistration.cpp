/*
 * Keeps one table of the server's archetypes and turns it into store registrations and shape
 * bindings. Register builds each row's archetype and keeps the id the store returns at the same
 * index in ids_; Bindings later pairs that id with the row's shape name. The row index is the only
 * link between the two, and Register has to run before Bindings for the ids to be the store's.
 */
#include "halvern/game/registration/ServerVantorArchetypeRegistration.hpp"

#include <string>

#include "halvern/api/Store.hpp"
#include "halvern/game/registration/VantorComponentUtils.hpp"

namespace halvern::relay::server::vantor {

// The two names in a row are independent: "Summon" goes with "ServerSummon" and "Activator" with
// "WorldActivator", so neither can be derived from the other.
const std::array<ServerVantorArchetypeRegistration::Row, ServerVantorArchetypeRegistration::kCount>&
ServerVantorArchetypeRegistration::Rows() {
  using U = VantorComponentUtils;
  // Built once, on the first call, and shared by later ones. The number of rows has to equal
  // kCount: one row too many does not compile, while one too few compiles and leaves an empty last
  // row whose Build would still be called by Register.
  static const std::array<Row, kCount> rows{{
      {"MainCharacter", "VantorNet.SDK.Common.Archetypes.MainCharacter", &U::GetServerMainCharacterArchetype},
      {"DroppedItem", "VantorNet.SDK.Common.Archetypes.DroppedItem", &U::GetServerDroppedItemArchetype},
      {"Furniture", "VantorNet.SDK.Common.Archetypes.Furniture", &U::GetServerFurnitureArchetype},
      {"AlchemyForm", "VantorNet.SDK.Common.Archetypes.AlchemyForm", &U::GetServerAlchemyFormEntityArchetype},
      {"SpellForm", "VantorNet.SDK.Common.Archetypes.SpellForm", &U::GetServerSpellFormEntityArchetype},
      {"Npc", "VantorNet.SDK.Common.Archetypes.Npc", &U::GetServerNpcArchetype},
      {"Summon", "VantorNet.SDK.Common.Archetypes.ServerSummon", &U::GetServerSummonArchetype},
      {"Container", "VantorNet.SDK.Common.Archetypes.Container", &U::GetServerContainerArchetype},
      {"Flora", "VantorNet.SDK.Common.Archetypes.Flora", &U::GetServerFloraArchetype},
      {"EnchantedItemForm", "VantorNet.SDK.Common.Archetypes.EnchantedItemForm",
       &U::GetServerEnchantedItemFormEntityArchetype},
      {"Door", "VantorNet.SDK.Common.Archetypes.Door", &U::GetServerDoorArchetype},
      {"Activator", "VantorNet.SDK.Common.Archetypes.WorldActivator", &U::GetServerActivatorArchetype},
      {"Spawner", "VantorNet.SDK.Serverside.Archetypes.Spawner", &U::GetServerSpawnerArchetype},
      {"LeveledListTemplate", "VantorNet.SDK.Serverside.Archetypes.LeveledListTemplate",
       &U::GetServerLeveledListTemplateArchetype},
      {"ContainerTemplate", "VantorNet.SDK.Serverside.Archetypes.ContainerTemplate",
       &U::GetServerContainerTemplateArchetype},
      {"ItemValues", "VantorNet.SDK.Serverside.Archetypes.ItemValues", &U::GetServerItemValuesArchetype},
      {"NpcTemplate", "VantorNet.SDK.Serverside.Archetypes.NpcTemplate", &U::GetServerNpcTemplateArchetype},
      {"LockpickAttempt", "VantorNet.SDK.Serverside.Archetypes.LockpickAttempt",
       &U::GetServerLockpickAttemptArchetype},
  }};
  return rows;
}

// Rows are registered in table order, so moving a row changes the order in which the store
// receives the archetypes.
void ServerVantorArchetypeRegistration::Register(api::Store& store) {
  const auto& rows = Rows();
  for (std::size_t i = 0; i < kCount; ++i)
    ids_[i] = store.RegisterArchetype(rows[i].StoreName, rows[i].Build());
}

std::vector<api::ArchetypeShapeBinding> ServerVantorArchetypeRegistration::Bindings() const {
  std::vector<api::ArchetypeShapeBinding> bindings;
  bindings.reserve(kCount);
  const auto& rows = Rows();
  for (std::size_t i = 0; i < kCount; ++i) bindings.emplace_back(std::string(rows[i].ShapeName), ids_[i]);
  return bindings;
}

}  // namespace halvern::relay::server::vantor
