/*
 * Gives the connect context its text form, equality and hash, all three built from the player, the
 * user GUID and the server scope.
 */
#include "halvern/server/world/PlayerConnectContext.hpp"

namespace halvern::relay::server {

std::string PlayerConnectContext::ToString() const {
  return "PlayerConnectContext { Player = " + Player.ToString() + ", UserGuid = " + UserGuid.ToString('D') +
         ", ServerScope = " + ServerScope.ToString() + " }";
}

bool operator==(const PlayerConnectContext& a, const PlayerConnectContext& b) noexcept {
  // The scope entity is compared by store, id and revision, so a reused id with a new revision is
  // a different scope.
  return a.Player == b.Player && a.UserGuid == b.UserGuid && a.ServerScope.Store() == b.ServerScope.Store() &&
         a.ServerScope.Id() == b.ServerScope.Id() && a.ServerScope.Revision() == b.ServerScope.Revision();
}

std::size_t PlayerConnectContext::Hash() const noexcept {
  std::size_t h = std::hash<std::uint16_t>{}(Player.Value());
  // The cast through uint32_t stops sign extension: a hash code of -1 adds 4294967295, not a value
  // with all 64 bits set.
  h = h * 31 + static_cast<std::size_t>(static_cast<std::uint32_t>(UserGuid.GetHashCode()));
  h = h * 31 + static_cast<std::size_t>(static_cast<std::uint32_t>(ServerScope.GetHashCode()));
  return h;
}

}  // namespace halvern::relay::server
