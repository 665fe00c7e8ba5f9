#pragma once
// The game's record kinds, one byte each, and the kinds the module names as
// seeded. Pure constants: any thread.
#include <array>
#include <cstdint>

#include "halvern/game/EnumText.hpp"

namespace halvern::relay::common::vantor {

// clang-format off
#define HALVERN_VANTOR_FORM_TYPE(X) \
  X(None, 0) X(QEL4, 1) X(Group, 2) X(GMST, 3) X(Global, 4) X(Class, 5) X(Faction, 6) X(Hair, 7) \
  X(Eyes, 8) X(Race, 9) X(Sound, 10) X(Skill, 11) X(Effect, 12) X(Script, 13) X(LandTexture, 14) \
  X(Enchantment, 15) X(Spell, 16) X(BirthSign, 17) X(Activator, 18) X(Apparatus, 19) X(Armor, 20) \
  X(Book, 21) X(Clothing, 22) X(Container, 23) X(Door, 24) X(Ingredient, 25) X(Light, 26) \
  X(Misc, 27) X(Stat, 28) X(Grass, 29) X(Tree, 30) X(Flora, 31) X(Furniture, 32) X(Weapon, 33) \
  X(Ammo, 34) X(NPC, 35) X(Creature, 36) X(LeveledCreature, 37) X(SoulGem, 38) X(Key, 39) \
  X(AlchemyItem, 40) X(SubSpace, 41) X(SigilStone, 42) X(LeveledItem, 43) X(SNDG, 44) \
  X(Weather, 45) X(Climate, 46) X(Region, 47) X(Cell, 48) X(REFR, 49) X(ACHR, 50) X(ACRE, 51) \
  X(PathGrid, 52) X(WorldSpace, 53) X(Land, 54) X(TLOD, 55) X(Road, 56) X(Dialog, 57) \
  X(DialogInfo, 58) X(Quest, 59) X(Idle, 60) X(Package, 61) X(CombatStyle, 62) X(LoadScreen, 63) \
  X(LeveledSpell, 64) X(ANIO, 65) X(WaterForm, 66) X(EffectShader, 67) X(TOFT, 68)
HALVERN_VANTOR_ENUM(FormType, std::uint8_t, false, HALVERN_VANTOR_FORM_TYPE)
#undef HALVERN_VANTOR_FORM_TYPE
// clang-format on

// The record kinds whose placed objects the module names as seeded.
struct SeededFormTypes {
  static constexpr std::array<FormType, 18> All = {
      FormType::Furniture,  FormType::Container, FormType::Flora,       FormType::Door, FormType::Activator,
      FormType::Weapon,     FormType::Armor,     FormType::Clothing,    FormType::Misc, FormType::Ingredient,
      FormType::Key,        FormType::Book,      FormType::AlchemyItem, FormType::Ammo, FormType::SoulGem,
      FormType::SigilStone, FormType::Apparatus, FormType::Light};

  static constexpr bool IsSeeded(FormType type) noexcept {
    for (FormType seeded : All)
      if (seeded == type) return true;
    return false;
  }
};

}  // namespace halvern::relay::common::vantor
