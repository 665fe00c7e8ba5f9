#pragma once
// The area and cell ids of the shared world, built from the game's own map
// and cell data. Every id is built in the UTF-16 form of the native string,
// so an id that must match one of these is built the same way. Pure: any thread.
#include <cstdint>
#include <string_view>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/CellId.hpp"

namespace halvern::relay::common::vantor {

struct VantorAreaIds {
  static constexpr std::string_view AreaMapPrefix = "L_";
  // Every interior cell forms its own area under this map name.
  static constexpr std::string_view InteriorAreaMapName = "L_PersistentDungeon";

  // "L_PersistentDungeon-" and the reference id in upper-case hex without leading zeros.
  static api::AreaId BuildInterior(std::uint32_t cell_ref_id);
  // "L_" and the world space's editor id; a name too long for the id throws.
  static api::AreaId BuildExterior(std::string_view world_space_editor_id);
};

struct VantorCellIds {
  // The one cell of an interior area.
  static constexpr std::string_view InteriorCellIdName = "interior";

  static api::CellId Interior();
  // "x,y" in decimal, a minus sign for negatives.
  static api::CellId Exterior(std::int32_t x, std::int32_t y);
};

}  // namespace halvern::relay::common::vantor
