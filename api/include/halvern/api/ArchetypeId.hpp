#pragma once
// The one-byte id of a registered archetype.
#include <cstdint>
#include <functional>
#include <string>

#include "halvern/logging/Log.hpp"

namespace halvern::api {

class ArchetypeId {
 public:
  constexpr ArchetypeId() noexcept = default;
  constexpr explicit ArchetypeId(std::uint8_t value) noexcept : value_(value) {}

  constexpr std::uint8_t Value() const noexcept { return value_; }
  // "ArchetypeId[<number>]".
  std::string ToString() const { return "ArchetypeId[" + std::to_string(value_) + "]"; }

  friend logging::LogValue ToLogValue(ArchetypeId id) { return logging::LogScalar{id.ToString()}; }

  friend constexpr bool operator==(ArchetypeId, ArchetypeId) noexcept = default;
  friend constexpr auto operator<=>(ArchetypeId, ArchetypeId) noexcept = default;

 private:
  std::uint8_t value_ = 0;
};

}  // namespace halvern::api

template <>
struct std::hash<halvern::api::ArchetypeId> {
  std::size_t operator()(halvern::api::ArchetypeId id) const noexcept { return id.Value(); }
};
