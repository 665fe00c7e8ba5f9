/*
 * Builds the text ids of areas and cells from the game's numbers and names, so equal input gives
 * equal text.
 */
#include "halvern/game/VantorScopeIds.hpp"

#include <cstdio>
#include <string>

namespace halvern::relay::common::vantor {

api::AreaId VantorAreaIds::BuildInterior(std::uint32_t cell_ref_id) {
  char hex[9];
  // Unpadded hex: 0x2AF42 ends the id in "-2AF42". Nine chars hold at most eight digits and the
  // terminator.
  std::snprintf(hex, sizeof hex, "%X", cell_ref_id);
  return api::AreaId(std::string(InteriorAreaMapName) + "-" + hex, true);
}

api::AreaId VantorAreaIds::BuildExterior(std::string_view world_space_editor_id) {
  return api::AreaId(std::string(AreaMapPrefix) + std::string(world_space_editor_id), true);
}

api::CellId VantorCellIds::Interior() { return api::CellId(InteriorCellIdName, true); }

api::CellId VantorCellIds::Exterior(std::int32_t x, std::int32_t y) {
  return api::CellId(std::to_string(x) + "," + std::to_string(y), true);
}

}  // namespace halvern::relay::common::vantor
