#pragma once
// The builders of the game's archetypes: each returns a new builder holding
// the archetype's components in their fixed order (the saved ones with their
// save layer; the server-only ones unreplicated). Any thread; the builders
// share nothing.
#include "halvern/api/ArchetypeBuilder.hpp"

namespace halvern::relay::server::vantor {

struct VantorComponentUtils {
  using ArchetypeBuilder = api::ArchetypeBuilder;

  static ArchetypeBuilder GetServerMainCharacterArchetype();
  static ArchetypeBuilder GetServerDroppedItemArchetype();
  static ArchetypeBuilder GetServerFurnitureArchetype();
  static ArchetypeBuilder GetServerAlchemyFormEntityArchetype();
  static ArchetypeBuilder GetServerSpellFormEntityArchetype();
  static ArchetypeBuilder GetServerNpcArchetype();
  static ArchetypeBuilder GetServerSummonArchetype();
  static ArchetypeBuilder GetServerContainerArchetype();
  static ArchetypeBuilder GetServerFloraArchetype();
  static ArchetypeBuilder GetServerEnchantedItemFormEntityArchetype();
  static ArchetypeBuilder GetServerDoorArchetype();
  static ArchetypeBuilder GetServerActivatorArchetype();
  static ArchetypeBuilder GetServerSpawnerArchetype();
  static ArchetypeBuilder GetServerLeveledListTemplateArchetype();
  static ArchetypeBuilder GetServerContainerTemplateArchetype();
  static ArchetypeBuilder GetServerItemValuesArchetype();
  static ArchetypeBuilder GetServerNpcTemplateArchetype();
  static ArchetypeBuilder GetServerLockpickAttemptArchetype();
  // Appends the components every NPC-like entity has; returns the same builder.
  static ArchetypeBuilder& AddNpcComponents(ArchetypeBuilder& builder);
};

}  // namespace halvern::relay::server::vantor
