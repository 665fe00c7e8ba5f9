#include "halvern/save/SavePartition.hpp"

namespace halvern::relay::server::save {

std::string SavePartition::ToString() const {
  return "SavePartition { Layer = " + api::saves::ToString(Layer) + ", Player = " + Player.ToString() +
         ", Area = " + Area.ToString() + ", Cell = " + Cell.ToString() +
         ", IsPlayer = " + (IsPlayer() ? "True" : "False") + ", FullCell = " + FullCell().ToString() + " }";
}

std::int32_t SavePartition::GetHashCode() const noexcept {
  std::uint32_t h = static_cast<std::uint32_t>(Layer);
  h = h * 397u ^ Player.Value();
  h = h * 397u ^ static_cast<std::uint32_t>(Area.GetHashCode());
  h = h * 397u ^ static_cast<std::uint32_t>(Cell.GetHashCode());
  return static_cast<std::int32_t>(h);
}

}  // namespace halvern::relay::server::save
