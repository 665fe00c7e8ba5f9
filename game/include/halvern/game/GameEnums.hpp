#pragma once
#include <cstdint>

namespace halvern::relay::common::vantor {

enum class ParentCellKind : std::uint8_t { Unknown = 0, Interior = 1, Exterior = 2 };

// Any byte is stored and sent unchanged.
enum class CharacterSex : std::uint8_t { Male = 0, Female = 1 };

}  // namespace halvern::relay::common::vantor
