#pragma once
// Positions and rotations from the game's units to the engine space the
// game client renders in. All arithmetic in single precision, in the order
// written. Pure: any thread.
#include <cmath>
#include <cstdint>

#include "halvern/replication/Vectors.hpp"

namespace halvern::relay::common::vantor {

struct QelUnrealSpace {
  // 10/7 in single precision: engine centimetres per game unit.
  static constexpr float CentimetersPerQelUnit = 1.4285714626312256f;
  static constexpr float UnrealYawOffsetDegrees = -90.0f;
  // Edge length of an exterior cell in game units.
  static constexpr float QelUnitsPerExteriorCell = 4096.0f;

  // The engine's Y axis runs the other way; X and Z keep their direction.
  static numerics::Vector3 ToUnrealLocation(const numerics::Vector3& p) noexcept {
    return {p.X * CentimetersPerQelUnit, p.Y * -CentimetersPerQelUnit, p.Z * CentimetersPerQelUnit};
  }
  // Radians about the vertical axis to engine yaw in degrees; no wrapping.
  static float ToUnrealYawDegrees(float radians) noexcept {
    return radians * 57.2957763671875f + UnrealYawOffsetDegrees;
  }
  // floor(v / 4096) as a 32-bit integer, saturated; NaN gives 0.
  static std::int32_t ToExteriorCellCoordinate(float v) noexcept {
    const float cell = std::floor(v * 0.000244140625f);
    if (std::isnan(cell)) return 0;
    if (cell >= 2147483648.0f) return 2147483647;
    if (cell < -2147483648.0f) return -2147483647 - 1;
    return static_cast<std::int32_t>(cell);
  }
};

// The kill health value the module declares.
struct VantorVitals {
  static constexpr float KillHealth = 1.0f;
};

}  // namespace halvern::relay::common::vantor
