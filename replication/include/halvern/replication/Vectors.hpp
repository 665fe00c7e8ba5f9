/*
 * Small float vectors that start at zero and compare component by component with float equality,
 * so a NaN component makes a vector unequal even to itself.
 */
#pragma once
// Plain float vectors as the components store them.
#include <cmath>

namespace halvern::numerics {

struct Vector2 {
  float X = 0, Y = 0;
  friend bool operator==(const Vector2&, const Vector2&) = default;
  // No square root is taken, so compare the result with a squared range: (0, 0) to (3, 4) gives
  // 25.
  float DistanceSquared(const Vector2& o) const noexcept {
    float dx = X - o.X, dy = Y - o.Y;
    return dx * dx + dy * dy;
  }
};

struct Vector3 {
  float X = 0, Y = 0, Z = 0;
  friend bool operator==(const Vector3&, const Vector3&) = default;
  float DistanceSquared(const Vector3& o) const noexcept {
    float dx = X - o.X, dy = Y - o.Y, dz = Z - o.Z;
    return dx * dx + dy * dy + dz * dz;
  }
};

struct Vector4 {
  float X = 0, Y = 0, Z = 0, W = 0;
  friend bool operator==(const Vector4&, const Vector4&) = default;
};

}  // namespace halvern::numerics
