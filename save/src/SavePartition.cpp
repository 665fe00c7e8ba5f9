/*
 * Renders a partition as readable text and feeds its identity to a SipHash hasher. The text also
 * shows values worked out from the fields, which the hash leaves out.
 */
#include "halvern/save/SavePartition.hpp"

namespace halvern::relay::server::save {

std::string SavePartition::ToString() const {
  return "SavePartition { Layer = " + api::saves::ToString(Layer) + ", Player = " + Player.ToString() +
         ", Area = " + Area.ToString() + ", Cell = " + Cell.ToString() +
         ", IsPlayer = " + (IsPlayer() ? "True" : "False") + ", FullCell = " + FullCell().ToString() + " }";
}

void SavePartition::HashInto(native::SipHasher& hasher) const noexcept {
  hasher.WriteByte(static_cast<std::uint8_t>(Layer));
  const std::uint16_t player = Player.Value();
  // Low byte first, whatever the machine's byte order: player 0x0102 feeds 02, then 01.
  hasher.WriteByte(static_cast<std::uint8_t>(player));
  hasher.WriteByte(static_cast<std::uint8_t>(player >> 8));
  Area.HashInto(hasher);
  Cell.HashInto(hasher);
}

}  // namespace halvern::relay::server::save
