/*
 * Wraps a byte in a type of its own, with equality and a std::hash that forwards to Hash(), so
 * that it can be compared and used as a key in unordered containers.
 */
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace halvern::api::multiplayer {

// The one-byte id under which a networked component type travels.
struct NetworkedComponentId {
  std::uint8_t Value = 0;

  constexpr NetworkedComponentId() = default;
  // Explicit, so a bare integer is not silently taken for an id.
  constexpr explicit NetworkedComponentId(std::uint8_t value) : Value(value) {}
  friend constexpr bool operator==(NetworkedComponentId, NetworkedComponentId) = default;
  std::size_t Hash() const noexcept { return Value; }
  std::string ToString() const { return "NetworkedComponentId(" + std::to_string(Value) + ")"; }
};

}  // namespace halvern::api::multiplayer

template <>
struct std::hash<halvern::api::multiplayer::NetworkedComponentId> {
  std::size_t operator()(halvern::api::multiplayer::NetworkedComponentId id) const noexcept {
    return id.Hash();
  }
};
