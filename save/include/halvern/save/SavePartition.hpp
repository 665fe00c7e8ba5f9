#pragma once
// The part of the running world an entity is saved with: global, one
// connected player (by PlayerId), one area or one cell. World partitions map
// one to one onto world slots. A value type, any thread.
#include <cstdint>
#include <functional>
#include <string>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/CellId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"

namespace halvern::relay::server::save {

using api::saves::SaveLayer;

struct SavePartition {
  SaveLayer Layer = SaveLayer::Global;
  api::PlayerId Player;
  api::AreaId Area;
  api::CellId Cell;

  static SavePartition Global() noexcept { return {}; }
  static SavePartition ForPlayer(api::PlayerId player) noexcept {
    return {SaveLayer::Player, player, {}, {}};
  }
  static SavePartition ForArea(const api::AreaId& area) noexcept { return {SaveLayer::Area, {}, area, {}}; }
  static SavePartition ForCell(const api::FullCellId& cell) noexcept {
    return {SaveLayer::Cell, {}, cell.Area(), cell.Cell()};
  }

  bool IsPlayer() const noexcept { return Layer == SaveLayer::Player; }
  api::FullCellId FullCell() const noexcept { return {Area, Cell}; }

  // "SavePartition { Layer = Global, Player = PlayerId.Server, Area = AreaId.Invalid,
  // Cell = CellId.Invalid, IsPlayer = False, FullCell = FullCellId[AreaId.Invalid, CellId.Invalid] }".
  std::string ToString() const;
  // Layer, player, area and cell (std::hash, keyed per process).
  void HashInto(native::SipHasher& hasher) const noexcept;
  friend bool operator==(const SavePartition& a, const SavePartition& b) noexcept {
    return a.Layer == b.Layer && a.Player == b.Player && a.Area == b.Area && a.Cell == b.Cell;
  }
};

}  // namespace halvern::relay::server::save

template <>
struct std::hash<halvern::relay::server::save::SavePartition> {
  std::size_t operator()(const halvern::relay::server::save::SavePartition& p) const noexcept {
    return halvern::native::KeyedHash(p);
  }
};
