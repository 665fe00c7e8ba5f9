#pragma once
// One save slot: one archive file under the save root (world global, one
// area, one cell, one player by user GUID). Stem() is the file's path below
// the root without extension, "/" separated; TryParse reads a file name back.
// A value type with no file access; any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/CellId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"
#include "halvern/save/SavePartition.hpp"

namespace halvern::relay::server::save {

struct SaveSlot {
  SaveLayer Layer = SaveLayer::Global;
  native::Guid UserGuid;  // Player slots only
  api::AreaId Area;       // Area and Cell slots
  api::CellId Cell;       // Cell slots

  static SaveSlot Global() noexcept { return {}; }
  static SaveSlot ForArea(const api::AreaId& area) noexcept { return {SaveLayer::Area, {}, area, {}}; }
  static SaveSlot ForCell(const api::FullCellId& cell) noexcept {
    return {SaveLayer::Cell, {}, cell.Area(), cell.Cell()};
  }
  static SaveSlot ForPlayer(const native::Guid& user) noexcept { return {SaveLayer::Player, user, {}, {}}; }
  // Global, Area and Cell partitions; any other layer throws ArgumentException
  // ("<Layer> is not a world partition.", parameter "partition").
  static SaveSlot ForWorldPartition(const SavePartition& partition);

  // "world/global", "players/<N-form GUID>", "world/areas/<enc>", "world/cells/<enc>/<enc>",
  // <enc> being SlotNames::EncodeId: one name per id, every path part short
  // enough for the file system. Throws for an unknown layer and for an empty
  // area or cell id.
  std::string Stem() const;
  // Stem() + ".sav": the slot as log lines show it.
  std::string ToString() const { return Stem() + ".sav"; }

  // A file name relative to the root with "/" separators and ".sav"; none when
  // it is not exactly the name of a slot (TryParse(s.ToString()) == s).
  static std::optional<SaveSlot> TryParse(std::string_view name);

  // Layer, user, area and cell (std::hash, keyed per process).
  void HashInto(native::SipHasher& hasher) const noexcept;
  friend bool operator==(const SaveSlot& a, const SaveSlot& b) noexcept {
    return a.Layer == b.Layer && a.UserGuid == b.UserGuid && a.Area == b.Area && a.Cell == b.Cell;
  }
};

// A list of slots for one log line, however long: the first kNamedSlots
// ("a.sav, b.sav") and " and N more" for the rest.
inline constexpr std::size_t kNamedSlots = 10;
std::string NameSlots(std::span<const std::string> slots);
std::string NameSlots(std::span<const SaveSlot> slots);

}  // namespace halvern::relay::server::save

template <>
struct std::hash<halvern::relay::server::save::SaveSlot> {
  std::size_t operator()(const halvern::relay::server::save::SaveSlot& s) const noexcept {
    return halvern::native::KeyedHash(s);
  }
};
