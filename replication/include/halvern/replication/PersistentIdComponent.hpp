#pragma once
// The id a savable entity keeps across saves. The store keeps a value index
// from PersistentId to the entities holding it, so the value changes only
// through the store's add and set. Plain 16 bytes, not networked and with no
// save object of its own: the save documents write the id beside each entity.
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "halvern/api/PersistentId.hpp"
#include "halvern/native/TypeDescriptor.hpp"

namespace halvern::api {

struct PersistentIdComponent {
  static constexpr std::string_view kTypeName = "PersistentIdComponent";
  static constexpr std::string_view kFullTypeName = "Halvern.Api.Saves.PersistentIdComponent";
  static constexpr std::uint32_t kTypeFlags = kTypeFlagIndexed;
  using IndexedValue = PersistentId;

  // The empty id: not assigned yet.
  PersistentId Id{};

  PersistentId GetIndexedValue() const noexcept { return Id; }
  friend bool operator==(const PersistentIdComponent&, const PersistentIdComponent&) = default;
};
static_assert(sizeof(PersistentIdComponent) == 16 && std::is_trivially_copyable_v<PersistentIdComponent>);

}  // namespace halvern::api
