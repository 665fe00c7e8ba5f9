// Admission: connection requests, the validators, the welcome of a connected
// peer and the clean-up of a disconnected one (locks: RelayServer.hpp).
#include "RelayLockDepth.hpp"
#include "RelayOutbox.hpp"
#include "halvern/server/network/RelayServer.hpp"

#include <algorithm>

#include "halvern/native/Errors.hpp"
#include "halvern/server/network/InputLogSource.hpp"

namespace halvern::relay::server {

using detail::ConnectionGuard;
using detail::Contains;
using detail::Erase;
using detail::NewPacket;

int RelayServer::AddConnectionValidator(CanConnectDelegate validator) {
  std::lock_guard lock(validators_mutex_);
  int token = next_validator_token_++;
  validators_.emplace_back(token, std::move(validator));
  return token;
}

bool RelayServer::RemoveConnectionValidator(int token) {
  std::lock_guard lock(validators_mutex_);
  auto it =
      std::find_if(validators_.begin(), validators_.end(), [&](const auto& v) { return v.first == token; });
  if (it == validators_.end()) return false;
  validators_.erase(it);
  return true;
}

std::vector<CanConnectDelegate> RelayServer::ValidatorsSnapshot() const {
  std::lock_guard lock(validators_mutex_);
  std::vector<CanConnectDelegate> out;
  for (const auto& [token, v] : validators_) out.push_back(v);
  return out;
}

void RelayServer::Reject(transport::ConnectionRequest& request, DisconnectedReason reason) {
  const std::uint8_t data = static_cast<std::uint8_t>(reason);
  request.Reject(std::span<const std::uint8_t>(&data, 1));
}

void RelayServer::OnConnectionRequest(const transport::ConnectionRequestPtr& request_ptr) {
  auto& request = *request_ptr;
  // Every line here is caused by outside input: limited per remote address.
  const transport::NetEndPoint& remote = request.RemoteEndPoint();
  const logging::LimitedLog log = InputLog(AddressLogSource(remote));
  RelayConnectionOptions options;
  try {
    options = RelayConnectionOptions::Deserialize(request.Data());
  } catch (const std::exception& ex) {
    log.Warning("Connection request from [{Ip}] rejected: invalid connection options", remote);
    log.Error(ex, "Error handling connection request");
    Reject(request, DisconnectedReason::IncompatibleVersion);
    return;
  }

  Guid user;
  if (!tickets_.TryResolve(options.Ticket, user)) {
    log.Warning("Connection request from [{Ip}] rejected: invalid or expired ticket", remote);
    Reject(request, DisconnectedReason::ExpiredTicket);
    return;
  }
  if (!options_.NoDisconnect && peers_.IsConnected(user)) {
    log.Warning("Connection request from [{Ip}] rejected: already connected (user [{Guid}])", remote, user);
    Reject(request, DisconnectedReason::AlreadyConnected);
    return;
  }

  std::optional<DisconnectedReason> reason;
  for (auto& validator : ValidatorsSnapshot())
    if (!validator(request, reason, options)) break;
  if (reason) {
    Reject(request, *reason);
    return;
  }

  log.Information("Connection request from [{Ip}] accepted (user [{Guid}])", remote, user);
  PlayerId player;
  try {
    if (!peers_.TryAssignPlayerId(user, player, options, AddressLogSource(remote))) {
      log.Warning("Failed to assign player Id for user [{Guid}]", user);
      Reject(request, DisconnectedReason::Unknown);
      return;
    }
  } catch (const ArgumentException& ex) {
    log.Warning("Connection request from [{Ip}] rejected: invalid connection options", remote);
    log.Error(ex, "Error handling connection request");
    Reject(request, DisconnectedReason::IncompatibleVersion);
    return;
  }

  ConnectionGuard connection(connection_lock_);
  // Two requests of one user can pass the first check together; only the
  // first to get here is welcomed (the welcome pairs it under this lock).
  if (!options_.NoDisconnect && peers_.IsConnected(user)) {
    log.Warning("Connection request from [{Ip}] rejected: already connected (user [{Guid}])", remote, user);
    Reject(request, DisconnectedReason::AlreadyConnected);
    return;
  }
  Guid session_user;
  ConnectionTicket reconnect_ticket;
  if (!tickets_.TryBeginSession(options.Ticket, session_user, reconnect_ticket)) {
    log.Warning("Connection request from [{Ip}] rejected: ticket revoked while connecting (user [{Guid}])",
                remote, user);
    Reject(request, DisconnectedReason::ExpiredTicket);
    return;
  }
  // The welcome finds its player and reconnect ticket by the new peer's
  // address, whatever thread or order the connect event comes in.
  bool pending;
  {
    StateLock state(peers_.StateMutex());
    pending = pending_welcomes_.try_emplace(remote, PendingWelcome{player, reconnect_ticket}).second;
  }
  if (!pending) {
    // This address has an accepted request whose peer is not welcomed yet.
    log.Warning("Connection request from [{Ip}] was already answered (user [{Guid}])", remote, user);
    tickets_.OnConnectionLost(user);
    Reject(request, DisconnectedReason::AlreadyConnected);
    return;
  }
  if (!request.Accept()) {
    {
      StateLock state(peers_.StateMutex());
      pending_welcomes_.erase(remote);
    }
    log.Warning("Connection request from [{Ip}] was already answered (user [{Guid}])", remote, user);
    tickets_.OnConnectionLost(user);
  }
}

void RelayServer::OnPeerConnected(const NetPeerPtr& peer) {
  Outbox::Lease lease;
  Outbox& out = *lease;
  {
    StateLock lock(peers_.StateMutex());
    PendingWelcome pending;  // none: player 0, which has no user
    if (auto it = pending_welcomes_.find(peer->EndPoint()); it != pending_welcomes_.end()) {
      pending = it->second;
      pending_welcomes_.erase(it);
    }
    const PlayerId id = pending.player;
    auto user = peers_.UserOfPlayer(id);
    if (!user) {
      logger_.Error(
          "Received connection event from peer {Id} with PlayerId {PlayerId}, but no UserGuid found",
          peer->Id(), id);
      return;
    }
    peers_.PairWelcomedPeer(peer->Id(), id);
    ChangedMembers();
    logger_.Information("Player {UserId} connected as peer {PlayerId}", id, peer->Id());

    auto seq = next_sequence_.find(id);
    const std::uint32_t next_sequence = seq == next_sequence_.end() ? 1 : seq->second;

    NetDataWriter welcome = NewPacket(RelayMessageCode::HandshakeConnected);
    welcome.Put(static_cast<std::uint16_t>(16));
    welcome.Put(std::span<const std::uint8_t>(pending.reconnect_ticket.Bytes));
    id.Serialize(welcome);
    welcome.Put(static_cast<std::int32_t>(next_sequence));
    std::int32_t others = 0;
    for (PlayerId p : context_.ConnectedPlayers)
      if (p != id) ++others;
    welcome.Put(others);
    for (PlayerId p : context_.ConnectedPlayers)
      if (p != id) p.Serialize(welcome);
    out.Add(welcome).peers.push_back(peer);

    if (Contains(context_.ConnectedPlayers, id)) {
      Erase(context_.ConnectedPlayers, id);
      context_.PeersByPlayer.erase(id);
      context_.AreaOfPlayer.erase(id);
      context_.UserByPlayer.erase(id);
    }
    context_.ConnectedPlayers.push_back(id);
    context_.PeersByPlayer[id] = peer;
    context_.AreaOfPlayer[id] = std::nullopt;
    context_.UserByPlayer[id] = *user;
    relay_buckets_.erase(peer->Id());

    NetDataWriter announce = NewPacket(RelayMessageCode::OtherPlayerConnectionEvent);
    id.Serialize(announce);
    announce.Put(std::uint8_t{1});
    auto& msg = out.Add(announce);
    for (PlayerId p : context_.ConnectedPlayers) {
      if (p == id) continue;
      auto it = context_.PeersByPlayer.find(p);
      if (it != context_.PeersByPlayer.end() && it->second) msg.peers.push_back(it->second);
    }
    Post(out);
    OnPlayerConnected.Raise(context_, id, *user);
  }
  Flush(out);
}

void RelayServer::OnPeerDisconnected(const NetPeerPtr& peer, const transport::DisconnectInfo& info) {
  Outbox::Lease lease;
  Outbox& out = *lease;
  try {
    {
      StateLock lock(peers_.StateMutex());
      ChangedMembers();
      logger_.Information("Peer {Id} disconnected: {Reason}", peer->Id(), info.Reason);
      // The transport reuses a peer id as soon as the peer is gone, so this
      // event can arrive after a newer peer took the id over: the player is
      // found by the peer itself, and a pair held by the newer peer is left alone.
      std::optional<PlayerId> own;
      for (const auto& [player, p] : context_.PeersByPlayer) {
        if (p == peer) {
          own = player;
          break;
        }
      }
      const auto paired = peers_.PlayerOfPeer(peer->Id());
      if (paired && own != paired) {
        if (!own) return;  // the id belongs to a newer peer; this one was never welcomed
      } else if (!own) {
        relay_buckets_.erase(peer->Id());
        peers_.HandlePeerDisconnected(peer->Id());
        return;
      }
      const PlayerId id = *own;
      // The peer manager is the authority when the context lost the entry.
      Guid user;
      if (auto it = context_.UserByPlayer.find(id); it != context_.UserByPlayer.end())
        user = it->second;
      else if (auto known = peers_.UserOfPlayer(id))
        user = *known;
      if (info.Reason == transport::DisconnectReason::RemoteConnectionClose)
        tickets_.Release(user);
      else
        tickets_.OnConnectionLost(user);
      if (paired == own) {
        relay_buckets_.erase(peer->Id());
        peers_.HandlePeerDisconnected(peer->Id());
      }

      auto area = context_.AreaOfPlayer.find(id);
      if (area != context_.AreaOfPlayer.end() && area->second) RemovePlayerFromArea(peer, id, out);
      context_.PeersByPlayer.erase(id);
      context_.UserByPlayer.erase(id);
      Erase(context_.ConnectedPlayers, id);
      context_.AreaOfPlayer.erase(id);
      context_.ActiveCellsOfPlayer.erase(id);

      NetDataWriter announce = NewPacket(RelayMessageCode::OtherPlayerConnectionEvent);
      id.Serialize(announce);
      announce.Put(std::uint8_t{0});
      auto& msg = out.Add(announce);
      msg.all_peers = true;
      msg.trigger = false;
      Post(out);
      OnPlayerDisconnected.Raise(context_, id, user, info.Reason);
    }
    Flush(out);
  } catch (const std::exception& ex) {
    logger_.Error(ex, "Error handling peer disconnected event");
  }
}

// ---- the server's validator ----------------------------------------------------------

SelfHostedConnectionValidator::SelfHostedConnectionValidator(RelayServer& server,
                                                             ConnectionTicketStore& tickets,
                                                             PeerManager& peers, ListingLimits listing,
                                                             std::function<bool()> server_banned,
                                                             logging::Logger logger)
    : server_(server),
      tickets_(tickets),
      peers_(peers),
      listing_(listing),
      server_banned_(std::move(server_banned)),
      logger_(std::move(logger)) {}

void SelfHostedConnectionValidator::Start() {
  if (token_ != 0) return;
  token_ = server_.AddConnectionValidator(
      [this](transport::ConnectionRequest& request, std::optional<DisconnectedReason>& reason,
             const RelayConnectionOptions& options) { return OnCanConnect(request, reason, options); });
}

void SelfHostedConnectionValidator::Stop() {
  if (token_ == 0) return;
  server_.RemoveConnectionValidator(token_);
  token_ = 0;
}

bool SelfHostedConnectionValidator::OnCanConnect(transport::ConnectionRequest& request,
                                                 std::optional<DisconnectedReason>& reason,
                                                 const RelayConnectionOptions& options) {
  const transport::NetEndPoint& remote = request.RemoteEndPoint();
  const logging::LimitedLog log(logger_, server_.InputLogLimiter(), AddressLogSource(remote));
  if (server_banned_ && server_banned_()) {
    log.Warning("Connection request from [{Ip}] rejected: this server is banned by Halvern", remote);
    reason = DisconnectedReason::ServerBanned;
    return false;
  }
  Guid user;
  if (!tickets_.TryResolve(options.Ticket, user)) {
    log.Warning("Connection request from [{Ip}] rejected: ticket {Ticket} not found in store", remote,
                TicketFingerprint(options.Ticket));
    reason = DisconnectedReason::ExpiredTicket;
    return false;
  }
  if (listing_.Enabled) {
    const int count = peers_.ConnectedCount();
    if (count >= listing_.MaxPlayers) {
      log.Warning("Connection request from [{Ip}] rejected: server is full ({Count}/{Max})", remote, count,
                  listing_.MaxPlayers);
      reason = DisconnectedReason::ServerFull;
      return false;
    }
  }
  reason.reset();
  return true;
}

}  // namespace halvern::relay::server
