/*
 * Maps save slots to relative names and back. Stem builds the name from the layer and its ids, and
 * TryParse takes such a name with its extension and returns the slot, or nothing if the text does
 * not fit. The two must change together, or existing saves would no longer be recognised.
 * NameSlots shortens lists of slots for messages.
 */
#include "halvern/save/SaveSlot.hpp"

#include <vector>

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
    // A player partition ends here, since its slot needs a user guid and the partition carries
    // only a player id.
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
      return "world/areas/" + SlotNames::EncodeId(Area.Name());
    case SaveLayer::Cell:
      return "world/cells/" + SlotNames::EncodeId(Area.Name()) + "/" + SlotNames::EncodeId(Cell.Name());
  }
  throw InvalidOperationException("Unknown save layer " + std::to_string(static_cast<std::int32_t>(Layer)) +
                                  ".");
}

namespace {
// The end of the first id name in `rest`: its parts run up to and including
// the first part that does not end in "~".
std::size_t EndOfIdName(std::string_view rest) {
  // For "a~/b/c" the slash at 2 follows "~", so the search goes on from 3 and returns 4: the area
  // part is "a~/b" and the cell part is "c".
  for (std::size_t at = 0;;) {
    const std::size_t slash = rest.find('/', at);
    if (slash == std::string_view::npos) return rest.size();
    // The test for 0 comes first because a leading slash has no character before it to look at.
    if (slash == 0 || rest[slash - 1] != '~') return slash;
    at = slash + 1;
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
    // Printing the guid again must give the same text. A spelling that parses but would be printed
    // differently is refused, so two names cannot stand for one slot.
    if (!guid || guid->ToString('N') != rest) return std::nullopt;
    return ForPlayer(*guid);
  }
  if (stem.starts_with(kAreas)) {
    auto area = SlotNames::TryDecodeId(stem.substr(kAreas.size()));
    if (!area) return std::nullopt;
    return ForArea(api::AreaId(*area));
  }
  if (stem.starts_with(kCells)) {
    const auto rest = stem.substr(kCells.size());
    const std::size_t end = EndOfIdName(rest);
    // EndOfIdName returns the full length when it finds no dividing slash, which means the cell
    // part is missing.
    if (end >= rest.size()) return std::nullopt;
    auto area = SlotNames::TryDecodeId(rest.substr(0, end));
    auto cell = SlotNames::TryDecodeId(rest.substr(end + 1));
    if (!area || !cell) return std::nullopt;
    return ForCell(api::FullCellId(api::AreaId(*area), api::CellId(*cell)));
  }
  return std::nullopt;
}

// The fields go in whatever the layer is, so a value left in a field that the layer does not use
// still changes the hash.
void SaveSlot::HashInto(native::SipHasher& hasher) const noexcept {
  hasher.WriteByte(static_cast<std::uint8_t>(Layer));
  hasher.Write(UserGuid.Bytes());
  Area.HashInto(hasher);
  Cell.HashInto(hasher);
}

std::string NameSlots(std::span<const std::string> slots) {
  std::string names;
  for (std::size_t i = 0; i < slots.size() && i < kNamedSlots; ++i) names += (i ? ", " : "") + slots[i];
  if (slots.size() > kNamedSlots) names += " and " + std::to_string(slots.size() - kNamedSlots) + " more";
  return names;
}

std::string NameSlots(std::span<const SaveSlot> slots) {
  std::vector<std::string> first;
  for (std::size_t i = 0; i < slots.size() && i < kNamedSlots; ++i) first.push_back(slots[i].ToString());
  // This list never exceeds the limit, so the inner call adds no " more" of its own; the count is
  // added below from the full list.
  std::string names = NameSlots(first);
  if (slots.size() > kNamedSlots) names += " and " + std::to_string(slots.size() - kNamedSlots) + " more";
  return names;
}

}  // namespace halvern::relay::server::save
