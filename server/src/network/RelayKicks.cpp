// Kicks and drops. Asked for while this thread holds a network lock they are
// deferred until its last hold ends (the contract in RelayServer.hpp).
#include "RelayLockDepth.hpp"
#include "RelayOutbox.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace halvern::relay::server {

using detail::ConnectionGuard;

bool RelayServer::DeferIfStateHeld(std::function<void()> action) {
  if (!detail::HoldsNetworkLock()) return false;
  // Called under the network-state lock (a player event): taking
  // ConnectionLock here would break the lock order, and a disconnect raised
  // now would run inside the hold.
  detail::t_deferred.push_back(std::move(action));
  return true;
}

void RelayServer::KickPlayer(const Guid& user, DisconnectedReason reason) {
  if (DeferIfStateHeld([this, user, reason] { KickPlayer(user, reason); })) return;
  std::optional<NetPeerPtr> peer;
  {
    ConnectionGuard connection(connection_lock_);
    tickets_.Revoke(user);
    auto player = peers_.PlayerOfUser(user);
    if (!player || !peers_.PeerOfPlayer(*player)) return;
    // The peer object itself, not its id: ids are reused as soon as a peer goes.
    peer = PeerFor(*player);
  }
  if (!peer || manager_->GetPeerById((*peer)->Id()) != *peer) {
    logger_.Error("Cannot kick user [{Guid}], peer not found", user);
    return;
  }
  const std::uint8_t data = static_cast<std::uint8_t>(reason);
  manager_->DisconnectPeer(*peer, std::span<const std::uint8_t>(&data, 1));
}

void RelayServer::DropConnection(const Guid& user) {
  if (DeferIfStateHeld([this, user] { DropConnection(user); })) return;
  std::optional<NetPeerPtr> peer;
  if (auto player = peers_.PlayerOfUser(user); player && peers_.PeerOfPlayer(*player))
    peer = PeerFor(*player);
  if (!peer) {
    logger_.Warning("Cannot drop the connection of user [{Guid}], they are not connected", user);
    return;
  }
  logger_.Information("Dropping the connection of user [{Guid}] without notice", user);
  if (manager_->GetPeerById((*peer)->Id()) == *peer) manager_->DisconnectPeerForce(*peer);
}

void RelayServer::KickAllPlayers(DisconnectedReason reason) {
  if (DeferIfStateHeld([this, reason] { KickAllPlayers(reason); })) return;
  {
    ConnectionGuard connection(connection_lock_);
    tickets_.RevokeAll();
  }
  std::vector<NetPeerPtr> peers;
  manager_->GetPeersNonAlloc(peers, transport::ConnectionState::Connected);
  const std::uint8_t data = static_cast<std::uint8_t>(reason);
  for (auto& peer : peers) manager_->DisconnectPeer(peer, std::span<const std::uint8_t>(&data, 1));
}

}  // namespace halvern::relay::server
