#pragma once
// Player ids of users (kept for the life of the process, so a reconnecting
// user gets its id back) and the pairing of connected peers with players.
//
// The manager's lock is the network server's network-state lock: the relay
// holds it (recursively) around its own context while it uses these maps;
// the web's reads take it briefly. Its place in the lock order is
// LockRank::kNetworkState (LockRank.hpp).
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/native/BiMap.hpp"
#include "halvern/native/RankedMutex.hpp"
#include "halvern/server/loop/TableSizes.hpp"
#include "halvern/server/network/Guid.hpp"
#include "halvern/server/network/PlayerIdSpace.hpp"
#include "halvern/server/network/RelayProtocol.hpp"

namespace halvern::relay::server {

class PeerManager {
 public:
  explicit PeerManager(logging::Logger logger);

  // Throws ArgumentOutOfRangeException ("PlayerIdMode", "Invalid PlayerIdMode")
  // for a mode above 2 when the user has no id yet. With a log source (the
  // request's address) its lines are rate-limited per source.
  bool TryAssignPlayerId(const Guid& user, PlayerId& id, const RelayConnectionOptions& options,
                         std::optional<std::uint64_t> log_source = std::nullopt);
  bool IsConnected(const Guid& user) const;
  // The users of the players that have a connected peer (a snapshot).
  std::vector<Guid> ConnectedUserGuids() const;
  int ConnectedCount() const;
  // (player, user) of the peer, both zero when it had no pair.
  std::pair<PlayerId, Guid> HandlePeerDisconnected(int peer_id);

  // The pairing at connect: drops any pair holding either side, pairs, marks welcomed.
  void PairWelcomedPeer(int peer_id, PlayerId player);

  std::optional<PlayerId> PlayerOfPeer(int peer_id) const;
  std::optional<int> PeerOfPlayer(PlayerId player) const;
  std::optional<Guid> UserOfPlayer(PlayerId player) const;
  std::optional<PlayerId> PlayerOfUser(const Guid& user) const;
  bool IsWelcomed(int peer_id) const;

  native::RankedRecursiveMutex& StateMutex() const noexcept { return mutex_; }
  // The tables of connected peers (the users' player ids are kept for the
  // process's life, so they are not among them).
  TableSizes Sizes() const;

 private:
  bool Assign(const Guid& user, std::uint16_t candidate, PlayerId& id);

  logging::Logger logger_;
  logging::LogRateLimiter log_limiter_;
  mutable native::RankedRecursiveMutex mutex_{native::LockRank::kNetworkState};
  native::BiMap<PlayerId, Guid> player_users_;
  PlayerIdSpace taken_ids_;  // the ids of player_users_, for the lowest-free search
  native::BiMap<int, PlayerId> peer_players_;
  std::unordered_set<int> welcomed_peers_;
  std::uint16_t next_auto_player_id_ = 1;
};

}  // namespace halvern::relay::server
