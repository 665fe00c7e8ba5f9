#include "halvern/server/network/PeerManager.hpp"

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server {

PeerManager::PeerManager(logging::Logger logger) : logger_(std::move(logger)) {}

bool PeerManager::Assign(const Guid& user, std::uint16_t candidate, PlayerId& id) {
  player_users_.Add(PlayerId(candidate), user);
  taken_ids_.Take(candidate);
  id = PlayerId(candidate);
  return true;
}

bool PeerManager::TryAssignPlayerId(const Guid& user, PlayerId& id, const RelayConnectionOptions& options,
                                    std::optional<std::uint64_t> log_source) {
  const logging::LimitedLog log(logger_, log_source ? &log_limiter_ : nullptr, log_source.value_or(0));
  std::lock_guard lock(mutex_);
  const auto requested = options.Player.Value();
  if (auto it = player_users_.Reverse().find(user); it != player_users_.Reverse().end()) {
    id = it->second;
    log.Information("User with GUID {UserGuid} reconnected, using existing UserId {PlayerId}", user, id);
    switch (options.Mode) {
      case PlayerIdMode::ExactId:
        if (id.Value() == requested) return true;
        log.Error(
            "PlayerId {PlayerId} does not match expected PlayerId {OptionsPlayerId} for user "
            "{OptionsUserGuid}",
            id, options.Player, user);
        return false;
      case PlayerIdMode::MinId:
        if (id.Value() >= requested) return true;
        log.Error(
            "PlayerId {PlayerId} is less than expected PlayerId {OptionsPlayerId} for user {OptionsUserGuid}",
            id, options.Player, user);
        return false;
      default:
        return true;
    }
  }

  const auto& users = player_users_.Forward();
  switch (options.Mode) {
    case PlayerIdMode::Auto: {
      // Rising from the counter, skipping ids taken by the other modes; once
      // past 65,535 the counter stays 0 and Auto fails until a restart.
      if (next_auto_player_id_ == 0) break;
      const auto c = taken_ids_.LowestFreeFrom(next_auto_player_id_);
      next_auto_player_id_ = c ? static_cast<std::uint16_t>(*c + 1) : 0;
      if (c) return Assign(user, *c, id);
      break;
    }
    case PlayerIdMode::MinId: {
      if (requested == 0) break;
      if (const auto c = taken_ids_.LowestFreeFrom(requested)) return Assign(user, *c, id);
      break;
    }
    case PlayerIdMode::ExactId: {
      if (requested == 0) {
        log.Error("Cannot assign PlayerId.Invalid");
        return false;
      }
      auto it = users.find(PlayerId(requested));
      if (it != users.end() && !(it->second == user)) {
        log.Error("PlayerId {Id} is already assigned to another user", PlayerId(requested));
        return false;
      }
      return Assign(user, requested, id);
    }
    default:
      throw ArgumentOutOfRangeException("PlayerIdMode", "Invalid PlayerIdMode");
  }
  log.Error("No available PlayerId to assign");
  return false;
}

bool PeerManager::IsConnected(const Guid& user) const {
  std::lock_guard lock(mutex_);
  auto it = player_users_.Reverse().find(user);
  return it != player_users_.Reverse().end() && peer_players_.Reverse().contains(it->second);
}

std::vector<Guid> PeerManager::ConnectedUserGuids() const {
  std::lock_guard lock(mutex_);
  std::vector<Guid> users;
  users.reserve(peer_players_.Count());
  for (const auto& [player, peer] : peer_players_.Reverse())
    users.push_back(player_users_.Forward().at(player));
  return users;
}

TableSizes PeerManager::Sizes() const {
  std::lock_guard lock(mutex_);
  return {{"peers by id", static_cast<std::int64_t>(peer_players_.Forward().size())},
          {"peers by player", static_cast<std::int64_t>(peer_players_.Reverse().size())},
          {"welcomed peers", static_cast<std::int64_t>(welcomed_peers_.size())}};
}

int PeerManager::ConnectedCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(peer_players_.Count());
}

std::pair<PlayerId, Guid> PeerManager::HandlePeerDisconnected(int peer_id) {
  std::lock_guard lock(mutex_);
  if (welcomed_peers_.erase(peer_id) == 0)
    logger_.Warning("Peer {Id} disconnected before handshake completed", peer_id);
  auto it = peer_players_.Forward().find(peer_id);
  if (it == peer_players_.Forward().end()) {
    logger_.Error("Peer {PlayerId} disconnected, but no associated UserId found", peer_id);
    return {};
  }
  PlayerId player = it->second;
  peer_players_.RemoveForward(peer_id);
  auto user = player_users_.Forward().find(player);
  if (user == player_users_.Forward().end()) {
    logger_.Error("Peer {PlayerId} disconnected, but no associated UserId found in known players", peer_id);
    return {};
  }
  logger_.Information("Peer {PlayerId} (user [{Guid}]) disconnected", peer_id, user->second);
  return {player, user->second};
}

void PeerManager::PairWelcomedPeer(int peer_id, PlayerId player) {
  std::lock_guard lock(mutex_);
  peer_players_.RemoveForward(peer_id);
  peer_players_.RemoveReverse(player);
  peer_players_.Add(peer_id, player);
  welcomed_peers_.insert(peer_id);
}

std::optional<PlayerId> PeerManager::PlayerOfPeer(int peer_id) const {
  std::lock_guard lock(mutex_);
  auto it = peer_players_.Forward().find(peer_id);
  if (it == peer_players_.Forward().end()) return std::nullopt;
  return it->second;
}

std::optional<int> PeerManager::PeerOfPlayer(PlayerId player) const {
  std::lock_guard lock(mutex_);
  auto it = peer_players_.Reverse().find(player);
  if (it == peer_players_.Reverse().end()) return std::nullopt;
  return it->second;
}

std::optional<Guid> PeerManager::UserOfPlayer(PlayerId player) const {
  std::lock_guard lock(mutex_);
  auto it = player_users_.Forward().find(player);
  if (it == player_users_.Forward().end()) return std::nullopt;
  return it->second;
}

std::optional<PlayerId> PeerManager::PlayerOfUser(const Guid& user) const {
  std::lock_guard lock(mutex_);
  auto it = player_users_.Reverse().find(user);
  if (it == player_users_.Reverse().end()) return std::nullopt;
  return it->second;
}

bool PeerManager::IsWelcomed(int peer_id) const {
  std::lock_guard lock(mutex_);
  return welcomed_peers_.contains(peer_id);
}

}  // namespace halvern::relay::server
