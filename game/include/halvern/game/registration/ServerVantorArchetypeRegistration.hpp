#pragma once
// Registers the game's eighteen archetypes in the world store, in their fixed
// order and under their store names, and keeps the ids; publishes for mods the
// shape name of each. Register runs once on the start-up thread; Bindings may
// be read from any thread after it.
#include <array>
#include <string_view>
#include <vector>

#include "halvern/api/ArchetypeBuilder.hpp"
#include "halvern/api/ArchetypeId.hpp"
#include "halvern/api/IArchetypeRegistration.hpp"

namespace halvern::relay::server::vantor {

enum class VantorArchetype : std::uint8_t {
  MainCharacter,
  DroppedItem,
  Furniture,
  AlchemyForm,
  SpellForm,
  Npc,
  Summon,
  Container,
  Flora,
  EnchantedItemForm,
  Door,
  Activator,
  Spawner,
  LeveledListTemplate,
  ContainerTemplate,
  ItemValues,
  NpcTemplate,
  LockpickAttempt,
};

class ServerVantorArchetypeRegistration final : public api::IArchetypeRegistration,
                                                public api::IArchetypeShapeBindings {
 public:
  static constexpr std::size_t kCount = 18;
  struct Row {
    std::string_view StoreName;
    std::string_view ShapeName;
    api::ArchetypeBuilder (*Build)();
  };
  // In registration order.
  static const std::array<Row, kCount>& Rows();

  void Register(api::Store& store) override;
  std::vector<api::ArchetypeShapeBinding> Bindings() const override;

  api::ArchetypeId Id(VantorArchetype archetype) const noexcept {
    return ids_[static_cast<std::size_t>(archetype)];
  }

 private:
  std::array<api::ArchetypeId, kCount> ids_{};
};

}  // namespace halvern::relay::server::vantor
