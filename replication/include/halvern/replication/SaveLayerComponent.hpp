#pragma once
// The save layer of a savable entity: which partition of the saves holds it
// (the world's global data, a player, an area or a cell). An entity without
// it is never saved. A plain 4-byte store value, not networked; its save
// object is {"Layer": n}. Loop thread only, like every store component.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/Saves.hpp"

namespace halvern::api::saves {

enum class SaveLayer : std::int32_t { Global = 0, Player = 1, Area = 2, Cell = 3 };

// The member name ("Global" … "Cell"); a value with no member as its number.
std::string ToString(SaveLayer layer);

struct SaveLayerComponent {
  static constexpr std::string_view kTypeName = "SaveLayerComponent";
  static constexpr std::string_view kFullTypeName = "Halvern.Api.Saves.SaveLayerComponent";
  static constexpr std::uint32_t kTypeFlags = kTypeFlagSavable;
  static constexpr std::string_view kSaveName = "SaveLayerComponent";
  static constexpr std::uint16_t kSaveVersion = 1;

  SaveLayer Layer = SaveLayer::Global;

  std::string_view SaveName() const noexcept { return kSaveName; }
  std::uint16_t SaveVersion() const noexcept { return kSaveVersion; }
  void WriteSave(ISaveWriter& writer, ISaveWriteContext& context) const;
  // "Layer" is optional; when present it must be a 32-bit integer, stored as it comes.
  void ReadSave(ISaveReader& reader, ISaveLoadContext& context);

  friend bool operator==(const SaveLayerComponent&, const SaveLayerComponent&) = default;
};
static_assert(sizeof(SaveLayerComponent) == 4 && std::is_trivially_copyable_v<SaveLayerComponent>);

}  // namespace halvern::api::saves
