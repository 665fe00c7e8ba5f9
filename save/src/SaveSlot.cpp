#include "halvern/save/SaveSlot.hpp"

#include "halvern/native/Errors.hpp"
#include "halvern/save/SlotNames.hpp"

namespace halvern::relay::server::save {

SaveSlot SaveSlot::ForWorldPartition(const SavePartition& partition) {
  switch (partition.Layer) {
    case SaveLayer::Global:
      return Global();
    case SaveLayer::Area:
      return ForArea(partition.Area);
    case SaveLayer::Cell:
      return ForCell(partition.FullCell());
    default:
      throw ArgumentException(api::saves::ToString(partition.Layer) + " is not a world partition.",
                              "partition");
  }
}

std::string SaveSlot::Stem() const {
  switch (Layer) {
    case SaveLayer::Global:
      return "world/global";
    case SaveLayer::Player:
      return "players/" + UserGuid.ToString('N');
    case SaveLayer::Area:
      return "world/areas/" + SlotNames::Encode(Area.Name().ToManaged());
    case SaveLayer::Cell:
      return "world/cells/" + SlotNames::Encode(Area.Name().ToManaged()) + "/" +
             SlotNames::Encode(Cell.Name().ToManaged());
  }
  throw InvalidOperationException("Unknown save layer " + std::to_string(static_cast<std::int32_t>(Layer)) +
                                  ".");
}

namespace {
// An id from decoded text in the UTF-16 form; none when it does not fit.
template <class Id>
std::optional<Id> MakeId(const std::string& text) {
  try {
    return Id(text, true);
  } catch (const Exception&) {
    return std::nullopt;
  }
}
}  // namespace

std::optional<SaveSlot> SaveSlot::TryParse(std::string_view name) {
  constexpr std::string_view kExt = ".sav";
  if (name.size() < kExt.size() || !name.ends_with(kExt)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kExt.size());
  if (stem == "world/global") return Global();
  constexpr std::string_view kPlayers = "players/", kAreas = "world/areas/", kCells = "world/cells/";
  if (stem.starts_with(kPlayers)) {
    const auto rest = stem.substr(kPlayers.size());
    auto guid = native::Guid::TryParseExact(rest, 'N');
    if (!guid || guid->ToString('N') != rest) return std::nullopt;
    return ForPlayer(*guid);
  }
  if (stem.starts_with(kAreas)) {
    const auto rest = stem.substr(kAreas.size());
    if (rest.find('/') != std::string_view::npos) return std::nullopt;
    auto text = SlotNames::TryDecode(rest);
    if (!text) return std::nullopt;
    auto area = MakeId<api::AreaId>(*text);
    if (!area) return std::nullopt;
    return ForArea(*area);
  }
  if (stem.starts_with(kCells)) {
    const auto rest = stem.substr(kCells.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos)
      return std::nullopt;
    auto area_text = SlotNames::TryDecode(rest.substr(0, slash));
    auto cell_text = SlotNames::TryDecode(rest.substr(slash + 1));
    if (!area_text || !cell_text) return std::nullopt;
    auto area = MakeId<api::AreaId>(*area_text);
    auto cell = MakeId<api::CellId>(*cell_text);
    if (!area || !cell) return std::nullopt;
    return ForCell(api::FullCellId(*area, *cell));
  }
  return std::nullopt;
}

std::int32_t SaveSlot::GetHashCode() const noexcept {
  std::uint32_t h = static_cast<std::uint32_t>(Layer);
  h = h * 397u ^ static_cast<std::uint32_t>(UserGuid.GetHashCode());
  h = h * 397u ^ static_cast<std::uint32_t>(Area.GetHashCode());
  h = h * 397u ^ static_cast<std::uint32_t>(Cell.GetHashCode());
  return static_cast<std::int32_t>(h);
}

}  // namespace halvern::relay::server::save
