#pragma once
#include <cstdint>

namespace halvern::relay::common::vantor {

enum class ParentCellKind : std::uint8_t { Unknown = 0, Interior = 1, Exterior = 2 };

// Any byte is stored and sent unchanged.
enum class CharacterSex : std::uint8_t { Male = 0, Female = 1 };

}  // namespace halvern::relay::common::vantor

namespace halvern::relay::common::vantor {

// Flags over 16 bits; every value is stored and sent, named or not.
enum class CharacterStateFlags : std::uint16_t {
  None = 0,
  IsRunning = 0x0001,
  IsSneaking = 0x0002,
  IsSwimming = 0x0004,
  IsJumping = 0x0008,
  IsBlocking = 0x0010,
  IsStaggered = 0x0020,
  IsFalling = 0x0040,
  IsDodging = 0x0080,
  HasTorchEquipped = 0x0100,
};

}  // namespace halvern::relay::common::vantor

namespace halvern::relay::common::vantor {

enum class MagicEffectRange : std::int32_t { Self = 0, Touch = 1, Target = 2 };

enum class SpellType : std::int32_t {
  Spell = 0,
  Disease = 1,
  Power = 2,
  LesserPower = 3,
  Ability = 4,
  Poison = 5,
  Enchantment = 6,
  Potion = 7,
  Wortcraft = 8,
  LeveledSpell = 9,
};

}  // namespace halvern::relay::common::vantor

namespace halvern::relay::common::vantor {

enum class SpawnState : std::uint8_t { Unspawned = 0, Spawned = 1 };

}  // namespace halvern::relay::common::vantor

namespace halvern::relay::common::vantor {

enum class LinkedPathPoints : std::uint8_t { Untouched = 0, Enabled = 1, Disabled = 2 };

enum class ScalingPolicy : std::uint8_t { Unset = 0, BlendedLevel = 1 };

}  // namespace halvern::relay::common::vantor
