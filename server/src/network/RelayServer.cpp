#include "halvern/server/network/RelayServer.hpp"

#include <algorithm>

#include "halvern/api/NetSerializationExtensions.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/CustomRelayEventHeader.hpp"

namespace halvern::relay::server {

namespace {

// Depth of the network-state lock held on this thread, and the kicks asked
// for meanwhile (run when the outermost hold ends, outside every lock).
thread_local int t_state_depth = 0;
thread_local int t_connection_depth = 0;  // ConnectionLock held (it is not recursive)
thread_local std::vector<std::function<void()>> t_deferred;

void RunDeferred() {
  if (t_state_depth > 0 || t_connection_depth > 0 || t_deferred.empty()) return;
  auto actions = std::move(t_deferred);
  t_deferred.clear();
  for (auto& action : actions) {
    try {
      action();
    } catch (const std::exception& ex) {
      logging::GetLogger("Halvern.Relay.Server.RelayServer").Error(ex, "Error in a deferred kick");
    }
  }
}

class ConnectionGuard {
 public:
  explicit ConnectionGuard(std::mutex& m) : lock_(m) { ++t_connection_depth; }
  ~ConnectionGuard() {
    lock_.unlock();
    --t_connection_depth;
    RunDeferred();
  }
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

NetDataWriter NewPacket(RelayMessageCode code) {
  NetDataWriter w(true, 64);
  api::PutVarUShort(w, static_cast<std::uint16_t>(code));
  return w;
}

std::string Ip(const transport::ConnectionRequest& request) { return request.RemoteEndPoint().ToString(); }

template <class T>
bool Contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}
template <class T>
void Erase(std::vector<T>& v, const T& x) {
  v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

}  // namespace

StateLock::StateLock(std::recursive_mutex& mutex) : lock_(mutex) { ++t_state_depth; }

StateLock::~StateLock() { Unlock(); }

void StateLock::Unlock() {
  if (!lock_.owns_lock()) return;
  lock_.unlock();
  --t_state_depth;
  RunDeferred();
}

// Packets collected under the state lock and sent once it is released.
class RelayServer::Outbox {
 public:
  struct Message {
    std::vector<std::uint8_t> bytes;
    std::vector<NetPeerPtr> peers;
    DeliveryMethod method = DeliveryMethod::ReliableOrdered;
    bool all_peers = false;  // every connected peer of the manager
    bool trigger = true;
  };

  Message& Add(std::span<const std::uint8_t> bytes, DeliveryMethod method) {
    if (used_ == messages_.size()) messages_.emplace_back();
    Message& m = messages_[used_++];
    m.bytes.assign(bytes.begin(), bytes.end());
    m.peers.clear();
    m.method = method;
    m.all_peers = false;
    m.trigger = true;
    return m;
  }
  Message& Add(const NetDataWriter& writer) { return Add(writer.AsSpan(), DeliveryMethod::ReliableOrdered); }

  std::span<Message> Messages() { return {messages_.data(), used_}; }
  std::vector<NetPeerPtr>& Disconnects() { return disconnects_; }
  std::vector<NetPeerPtr>& Scratch() { return scratch_; }
  void Clear() {
    for (std::size_t i = 0; i < used_; ++i) messages_[i].peers.clear();
    used_ = 0;
    disconnects_.clear();
    scratch_.clear();
  }

  // A per-thread pool, so that nested handlers (a send that raises a
  // disconnect) each get their own outbox and steady state allocates nothing.
  class Lease {
   public:
    Lease() {
      auto& pool = Pool();
      if (pool.empty()) {
        box_ = std::make_unique<Outbox>();
      } else {
        box_ = std::move(pool.back());
        pool.pop_back();
      }
    }
    ~Lease() {
      box_->Clear();
      Pool().push_back(std::move(box_));
    }
    Outbox& operator*() { return *box_; }

   private:
    static std::vector<std::unique_ptr<Outbox>>& Pool() {
      thread_local std::vector<std::unique_ptr<Outbox>> pool;
      return pool;
    }
    std::unique_ptr<Outbox> box_;
  };

 private:
  std::vector<Message> messages_;
  std::size_t used_ = 0;
  std::vector<NetPeerPtr> disconnects_;
  std::vector<NetPeerPtr> scratch_;
};

// ---- construction and life cycle ---------------------------------------------------

RelayServer::RelayServer(RelayServerOptions options, PeerManager& peers, ConnectionTicketStore& tickets,
                         NetworkMetricsCollector& metrics, logging::Logger logger)
    : options_(options),
      peers_(peers),
      tickets_(tickets),
      metrics_(metrics),
      logger_(std::move(logger)),
      scheduler_(context_, logger_) {
  scheduler_.SetOwnerThread({});
  listener_tokens_.push_back(listener_.ConnectionRequestEvent.Add(
      [this](const transport::ConnectionRequestPtr& request) { OnConnectionRequest(request); }));
  listener_tokens_.push_back(
      listener_.PeerConnectedEvent.Add([this](const NetPeerPtr& peer) { OnPeerConnected(peer); }));
  listener_tokens_.push_back(listener_.PeerDisconnectedEvent.Add(
      [this](const NetPeerPtr& peer, const transport::DisconnectInfo& info) {
        OnPeerDisconnected(peer, info);
      }));
  listener_tokens_.push_back(listener_.NetworkReceiveEvent.Add(
      [this](const NetPeerPtr& peer, transport::NetPacketReader& reader, std::uint8_t channel,
             DeliveryMethod method) { OnNetworkReceive(peer, reader, channel, method); }));

  transport::NetSettings settings;
  settings.EnableStatistics = true;
  settings.AutoRecycle = true;
  settings.ReuseAddress = true;
  settings.UnsyncedEvents = true;
  settings.SimulateLatency = options_.SimulateLatency;
  settings.DisconnectTimeout = options_.NoDisconnect ? 3'600'000 : 5'000;
  settings.DisconnectOnUnreachable = !options_.NoDisconnect;
  // Every peer keeps one MTU of 1,024 bytes (well under the 1,280 every IPv6
  // path carries), so the delta senders' size limit holds for all players.
  settings.MtuDiscovery = false;
  settings.MtuOverride = 1024;
  logger_.Information("Relay no-disconnect mode: {NoDisconnect} (DisconnectTimeout {TimeoutMs} ms)",
                      options_.NoDisconnect, settings.DisconnectTimeout);
  manager_ = std::make_unique<transport::NetManager>(listener_, settings);
}

RelayServer::~RelayServer() {
  if (running_) Stop();
  manager_.reset();
  listener_.ClearAll();
}

int RelayServer::Port() const noexcept {
  int bound = manager_ ? manager_->LocalPort() : 0;
  return bound != 0 ? bound : options_.Port;
}

bool RelayServer::Start() {
  std::lock_guard life(lifecycle_mutex_);
  if (running_) {
    logger_.Error("Server on port {Port} is already running", options_.Port);
    return false;
  }
  logger_.Information("Starting Relay server on port {Port}", options_.Port);
  running_ = true;
  scheduler_.BindToCurrentThread();
  if (!manager_->Start(transport::kIPv4Any, transport::kIPv6Any, options_.Port, false)) {
    logger_.Error("Failed to start server on port {Port}", options_.Port);
    return false;
  }
  logger_.Information("Server started on port {Port}", Port());
  OnServerStarting.Raise();
  OnServerStarted.Raise();
  return true;
}

void RelayServer::Stop() {
  std::lock_guard life(lifecycle_mutex_);
  if (!running_) {
    logger_.Error("Stopping Relay server on port {Port}", options_.Port);
    return;
  }
  running_ = false;
  manager_->Stop(true);
  scheduler_.SetOwnerThread({});
  OnServerStopped.Raise();
}

void RelayServer::PollEvents() { manager_->PollEvents(); }
void RelayServer::RaiseServerUpdate() { OnServerUpdate.Raise(context_); }
void RelayServer::RunQueuedActions() { api::PendingActionUpdater(scheduler_).Update(); }
void RelayServer::TriggerUpdate() { manager_->TriggerUpdate(); }

// ---- sending helpers -----------------------------------------------------------------

void RelayServer::Flush(Outbox& out) {
  for (auto& m : out.Messages()) {
    std::span<const std::uint8_t> bytes(m.bytes);
    int recipients = static_cast<int>(m.peers.size());
    auto send = [&](const NetPeerPtr& p) {
      try {
        p->Send(bytes, m.method);
      } catch (const std::exception& ex) {
        logger_.Warning("Could not send {Length} bytes to peer {Id}: {Error}", bytes.size(), p->Id(),
                        ex.what());
      }
    };
    if (m.all_peers) {
      auto& all = out.Scratch();
      manager_->GetPeersNonAlloc(all, transport::ConnectionState::Connected);
      for (auto& p : all) send(p);
      recipients = manager_->ConnectedPeersCount();
      all.clear();
    } else {
      for (auto& p : m.peers) send(p);
    }
    metrics_.RecordEgress(bytes, recipients);
  }
  // Messages leave with the loop's flush at the end of its tick (WakeSender),
  // packed per peer, rather than in one send pass per message.
  for (auto& p : out.Disconnects()) manager_->DisconnectPeer(p);
  out.Clear();
}

std::optional<NetPeerPtr> RelayServer::PeerFor(PlayerId player) const {
  StateLock lock(peers_.StateMutex());
  auto it = context_.PeersByPlayer.find(player);
  if (it == context_.PeersByPlayer.end() || !it->second) return std::nullopt;
  return it->second;
}

void RelayServer::SendToOne(PlayerId player, const NetDataWriter& writer, DeliveryMethod method) {
  if (player == PlayerId::Server) {
    logger_.Error("Cannot send a message to the server itself ({PlayerId})", player);
    return;
  }
  auto peer = PeerFor(player);
  if (!peer) {
    logger_.Warning("Cannot send message to player {PlayerId}, peer ID not found", player);
    return;
  }
  (*peer)->Send(writer.AsSpan(), method);
  manager_->TriggerUpdate();
  metrics_.RecordEgress(writer.AsSpan(), 1);
}

void RelayServer::SendToMany(const std::vector<PlayerId>& players, std::optional<PlayerId> except,
                             const NetDataWriter& writer, DeliveryMethod method) {
  Outbox::Lease lease;
  auto& targets = (*lease).Scratch();
  {
    StateLock lock(peers_.StateMutex());
    for (PlayerId player : players) {
      if (except && player == *except) continue;
      if (player == PlayerId::Server) {
        logger_.Error("Cannot send a message to the server itself ({PlayerId})", player);
        continue;
      }
      auto it = context_.PeersByPlayer.find(player);
      if (it == context_.PeersByPlayer.end() || !it->second) {
        logger_.Warning("Cannot send message to player {PlayerId}, peer ID not found", player);
        continue;
      }
      targets.push_back(it->second);
    }
  }
  for (auto& peer : targets) peer->Send(writer.AsSpan(), method);
  if (!targets.empty()) manager_->TriggerUpdate();
  metrics_.RecordEgress(writer.AsSpan(), static_cast<int>(targets.size()));
}

void RelayServer::SendToAll(const std::vector<PlayerId>& players, const NetDataWriter& writer,
                            DeliveryMethod method) {
  SendToMany(players, std::nullopt, writer, method);
}

void RelayServer::SendToAllExcept(const std::vector<PlayerId>& players, PlayerId except,
                                  const NetDataWriter& writer, DeliveryMethod method) {
  SendToMany(players, except, writer, method);
}

std::optional<int> RelayServer::GetMaxPacketSize(DeliveryMethod method) const {
  if (method == DeliveryMethod::ReliableOrdered) return std::nullopt;
  auto first = manager_->FirstPeer();
  if (!first) return std::nullopt;
  return first->Mtu() - transport::HeaderSize(method);
}

WireCounters RelayServer::ReadWireCounters() const {
  const auto& s = manager_->Statistics();
  WireCounters c;
  c.BytesIn = static_cast<std::int64_t>(s.BytesReceived());
  c.BytesOut = static_cast<std::int64_t>(s.BytesSent());
  c.PacketsIn = static_cast<std::int64_t>(s.PacketsReceived());
  c.PacketsOut = static_cast<std::int64_t>(s.PacketsSent());
  c.PacketLoss = static_cast<std::int64_t>(s.PacketLoss());
  c.PeerCount = manager_->ConnectedPeersCount();
  return c;
}

void RelayServer::RecordEgress(const NetDataWriter& writer, int recipients) {
  metrics_.RecordEgress(writer.AsSpan(), recipients);
}

// ---- packets -------------------------------------------------------------------------

NetDataWriter RelayServer::CreateJoinAreaPacket(PlayerId player, const std::vector<PlayerId>& players,
                                                const AreaId& area) {
  NetDataWriter w = NewPacket(RelayMessageCode::AreaEvent);
  player.Serialize(w);
  w.Put(std::uint8_t{1});
  area.Serialize(w);
  w.Put(static_cast<std::uint16_t>(players.size() - 1));
  for (PlayerId other : players)
    if (other != player) other.Serialize(w);
  return w;
}

NetDataWriter RelayServer::CreateLeaveAreaPacket(PlayerId player) {
  NetDataWriter w = NewPacket(RelayMessageCode::AreaEvent);
  player.Serialize(w);
  w.Put(std::uint8_t{0});
  return w;
}

NetDataWriter RelayServer::CreateSetActiveCellsPacket(PlayerId player, std::span<const CellId> cells) {
  NetDataWriter w = NewPacket(RelayMessageCode::RequestSetActiveCellsEvent);
  player.Serialize(w);
  api::PutArray<CellId>(w, cells);
  return w;
}

NetDataWriter RelayServer::CreateOtherPlayerJoinAreaPacket(PlayerId player) {
  NetDataWriter w = NewPacket(RelayMessageCode::OtherPlayerAreaEvent);
  player.Serialize(w);
  w.Put(std::uint8_t{1});
  return w;
}

NetDataWriter RelayServer::CreateOtherPlayerLeaveAreaPacket(PlayerId player) {
  NetDataWriter w = NewPacket(RelayMessageCode::OtherPlayerAreaEvent);
  player.Serialize(w);
  w.Put(std::uint8_t{0});
  return w;
}

// ---- admission -----------------------------------------------------------------------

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
  RelayConnectionOptions options;
  try {
    options = RelayConnectionOptions::Deserialize(request.Data());
  } catch (const std::exception& ex) {
    logger_.Warning("Connection request from [{Ip}] rejected: invalid connection options", Ip(request));
    logger_.Error(ex, "Error handling connection request");
    Reject(request, DisconnectedReason::IncompatibleVersion);
    return;
  }

  Guid user;
  if (!tickets_.TryResolve(options.Ticket, user)) {
    logger_.Warning("Connection request from [{Ip}] rejected: invalid or expired ticket", Ip(request));
    Reject(request, DisconnectedReason::ExpiredTicket);
    return;
  }
  if (!options_.NoDisconnect && peers_.IsConnected(user)) {
    logger_.Warning("Connection request from [{Ip}] rejected: already connected (user [{Guid}])", Ip(request),
                    user);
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

  logger_.Information("Connection request from [{Ip}] accepted (user [{Guid}])", Ip(request), user);
  PlayerId player;
  try {
    if (!peers_.TryAssignPlayerId(user, player, options)) {
      logger_.Warning("Failed to assign player Id for user [{Guid}]", user);
      Reject(request, DisconnectedReason::Unknown);
      return;
    }
  } catch (const ArgumentException& ex) {
    logger_.Warning("Connection request from [{Ip}] rejected: invalid connection options", Ip(request));
    logger_.Error(ex, "Error handling connection request");
    Reject(request, DisconnectedReason::IncompatibleVersion);
    return;
  }

  ConnectionGuard connection(connection_lock_);
  // Two requests of one user can pass the first check together; only the
  // first to get here is welcomed (the welcome pairs it under this lock).
  if (!options_.NoDisconnect && peers_.IsConnected(user)) {
    logger_.Warning("Connection request from [{Ip}] rejected: already connected (user [{Guid}])", Ip(request),
                    user);
    Reject(request, DisconnectedReason::AlreadyConnected);
    return;
  }
  Guid session_user;
  if (!tickets_.TryBeginSession(options.Ticket, session_user, pending_reconnect_ticket_)) {
    logger_.Warning(
        "Connection request from [{Ip}] rejected: ticket revoked while connecting (user [{Guid}])",
        Ip(request), user);
    Reject(request, DisconnectedReason::ExpiredTicket);
    return;
  }
  pending_player_id_ = player;
  if (!request.Accept()) {
    logger_.Warning("Connection request from [{Ip}] was already answered (user [{Guid}])", Ip(request), user);
    tickets_.OnConnectionLost(user);
  }
}

void RelayServer::OnPeerConnected(const NetPeerPtr& peer) {
  Outbox::Lease lease;
  Outbox& out = *lease;
  {
    StateLock lock(peers_.StateMutex());
    const PlayerId id = pending_player_id_;
    auto user = peers_.UserOfPlayer(id);
    if (!user) {
      logger_.Error(
          "Received connection event from peer {Id} with PlayerId {PlayerId}, but no UserGuid found",
          peer->Id(), id);
      return;
    }
    peers_.PairWelcomedPeer(peer->Id(), id);
    logger_.Information("Player {UserId} connected as peer {PlayerId}", id, peer->Id());

    auto seq = next_sequence_.find(id);
    const std::uint32_t next_sequence = seq == next_sequence_.end() ? 1 : seq->second;

    NetDataWriter welcome = NewPacket(RelayMessageCode::HandshakeConnected);
    welcome.Put(static_cast<std::uint16_t>(16));
    welcome.Put(std::span<const std::uint8_t>(pending_reconnect_ticket_.Bytes));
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
      const Guid user = context_.UserByPlayer[id];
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
      OnPlayerDisconnected.Raise(context_, id, user, info.Reason);
    }
    Flush(out);
  } catch (const std::exception& ex) {
    logger_.Error(ex, "Error handling peer disconnected event");
  }
}

// ---- the message switch ----------------------------------------------------------------

void RelayServer::OnNetworkReceive(const NetPeerPtr& peer, transport::NetPacketReader& reader, std::uint8_t,
                                   DeliveryMethod method) {
  auto whole = reader.Remaining();
  metrics_.RecordIngress(whole);
  try {
    HandleMessage(peer, reader, method, whole);
  } catch (const std::exception& ex) {
    // A message that ends early or carries a bad value: dropped, the peer stays.
    logger_.Warning("Dropped a malformed message from peer {Id}: {Error}", peer->Id(), ex.what());
  }
}

void RelayServer::HandleMessage(const NetPeerPtr& peer, NetDataReader& reader, DeliveryMethod method,
                                std::span<const std::uint8_t> whole) {
  const std::uint16_t code = api::GetVarUShort(reader);
  PlayerId player;
  Guid user;
  {
    StateLock lock(peers_.StateMutex());
    auto p = peers_.PlayerOfPeer(peer->Id());
    if (!p) {
      logger_.Warning("Received event {Event} from unknown peer {Id}", code, peer->Id());
      return;
    }
    auto u = peers_.UserOfPlayer(*p);
    if (!u) {
      logger_.Warning("Received event {Event} from unknown user {UserId}", code, *p);
      return;
    }
    player = *p;
    user = *u;
  }

  auto handlers_for = [&](std::uint16_t c) {
    std::shared_lock lock(handlers_mutex_);
    auto it = message_handlers_.find(c);
    return it == message_handlers_.end() ? nullptr : it->second;
  };
  auto call = [&](const std::shared_ptr<const std::vector<MessageHandlerPtr>>& handlers) {
    const ServerEventHeader header{code, player};
    const int start = reader.Position();
    for (const auto& h : *handlers) {
      reader.SetPosition(start);
      (*h)(context_, header, reader);
    }
  };

  Outbox::Lease lease;
  Outbox& out = *lease;
  switch (code) {
    case 0:
      logger_.Error("Handshake connected from peer {Id} with UserGuid {UserGuid}", peer->Id(), user);
      return;
    case 2:
      logger_.Error("Area event from peer {Id} with UserGuid {UserGuid}", peer->Id(), user);
      return;
    case 3:
      logger_.Error("Other player connection event from peer {Id} with UserGuid {UserGuid}", peer->Id(),
                    user);
      return;
    case 4:
      logger_.Error("Other player area event from peer {Id} with UserGuid {UserGuid}", peer->Id(), user);
      return;
    case 1:
    case 10: {
      bool keep;
      {
        StateLock lock(peers_.StateMutex());
        keep = code == 1 ? HandleAreaRequest(peer, player, reader, out)
                         : HandleActiveCells(peer, player, reader, out);
      }
      if (!keep) out.Disconnects().push_back(peer);
      Flush(out);
      return;
    }
    default:
      break;
  }

  if (code <= kMaxBuiltInEvent) {
    if (auto handlers = handlers_for(code)) {
      call(handlers);
    } else {
      logger_.Error("Unhandled event {EventCode} from peer {PeerId} with UserGuid {UserGuid}", code,
                    peer->Id(), user);
    }
    return;
  }
  bool is_rpc;
  {
    std::shared_lock lock(handlers_mutex_);
    is_rpc = server_rpc_codes_.contains(code);
  }
  if (is_rpc) {
    if (auto handlers = handlers_for(code)) {
      call(handlers);
    } else {
      logger_.Warning("Unhandled server RPC event {EventCode} from peer {PeerId} with UserGuid {UserGuid}",
                      code, peer->Id(), user);
    }
    return;
  }
  RelayCustomEvent(peer, player, reader, method, whole, out);
  Flush(out);
}

bool RelayServer::HandleAreaRequest(const NetPeerPtr& peer, PlayerId sender, NetDataReader& reader,
                                    Outbox& out) {
  const PlayerId claimed = PlayerId::Deserialize(reader);
  if (claimed != sender) {
    logger_.Warning(
        "Player {Id} sent invalid player ID, should be {SenderId}, got {ActualPlayerId} disconnecting...",
        peer->Id(), sender, claimed);
    return false;
  }
  if (reader.GetByte() != 1) {
    RemovePlayerFromArea(peer, sender, out);
    return true;
  }
  const AreaId area = AreaId::Deserialize(reader);
  // A player is in one area at a time: joining another leaves the first.
  auto current = context_.AreaOfPlayer.find(sender);
  if (current != context_.AreaOfPlayer.end() && current->second && !(*current->second == area))
    RemovePlayerFromArea(peer, sender, out);

  if (!Contains(context_.Areas, area)) {
    context_.Areas.push_back(area);
    context_.PlayersInArea[area];
  }
  auto& members = context_.PlayersInArea[area];
  if (Contains(members, sender)) {
    logger_.Warning("Player {PlayerId} already in area {AreaId}, ignoring", peer->Id(), area);
    return true;
  }
  context_.AreaOfPlayer[sender] = area;
  members.push_back(sender);
  OnPlayerJoinedArea.Raise(context_, sender, area);

  out.Add(CreateJoinAreaPacket(sender, members, area)).peers.push_back(peer);
  auto& others = out.Add(CreateOtherPlayerJoinAreaPacket(sender));
  for (std::size_t i = 0; i < members.size();) {
    PlayerId member = members[i];
    if (member == sender) {
      ++i;
      continue;
    }
    if (!peers_.PeerOfPlayer(member)) {
      logger_.Error("Player {PlayerId} not connected, removing from {AreaId}", member, area);
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    auto it = context_.PeersByPlayer.find(member);
    if (it != context_.PeersByPlayer.end() && it->second) others.peers.push_back(it->second);
    ++i;
  }
  return true;
}

void RelayServer::RemovePlayerFromArea(const NetPeerPtr& peer, PlayerId player, Outbox& out) {
  auto entry = context_.AreaOfPlayer.find(player);
  if (entry == context_.AreaOfPlayer.end() || !entry->second) {
    logger_.Warning("Player {PlayerId} tried to leave area, but is not in any area", player);
    return;
  }
  const AreaId area = *entry->second;
  auto listed = context_.PlayersInArea.find(area);
  if (listed == context_.PlayersInArea.end() || !Contains(listed->second, player)) {
    logger_.Warning("Player {PlayerId} already not in area {AreaId}, ignoring", peer->Id(), area);
    return;
  }
  auto& members = listed->second;
  Erase(members, player);
  out.Add(CreateLeaveAreaPacket(player)).peers.push_back(peer);
  auto& others = out.Add(CreateOtherPlayerLeaveAreaPacket(player));
  for (PlayerId member : members) {
    auto it = context_.PeersByPlayer.find(member);
    if (it != context_.PeersByPlayer.end() && it->second) others.peers.push_back(it->second);
  }
  auto cells = context_.ActiveCellsOfPlayer.find(player);
  if (cells != context_.ActiveCellsOfPlayer.end() && !cells->second.empty()) {
    std::vector<CellId> previous = std::move(cells->second);
    cells->second.clear();
    OnActiveCellsChanged.Raise(context_, player, std::span<const CellId>(previous),
                               std::span<const CellId>());
  }
  OnPlayerLeftArea.Raise(context_, player, area);
  context_.AreaOfPlayer[player] = std::nullopt;
  if (members.empty()) {
    context_.PlayersInArea.erase(listed);
    Erase(context_.Areas, area);
    logger_.Warning("Removing area {AreaId} from netContext (count {Count})", area, context_.Areas.size());
  }
}

bool RelayServer::HandleActiveCells(const NetPeerPtr& peer, PlayerId sender, NetDataReader& reader,
                                    Outbox& out) {
  const PlayerId claimed = PlayerId::Deserialize(reader);
  if (claimed != sender) {
    logger_.Warning(
        "Player {Id} sent invalid player ID, should be {SenderId}, got {ActualPlayerId} disconnecting...",
        peer->Id(), sender, claimed);
    return false;
  }
  std::vector<CellId> cells = api::GetArray<CellId>(reader);
  auto& slot = context_.ActiveCellsOfPlayer[sender];
  std::vector<CellId> previous = std::move(slot);
  slot = cells;
  out.Add(CreateSetActiveCellsPacket(sender, cells)).peers.push_back(peer);
  OnActiveCellsChanged.Raise(context_, sender, std::span<const CellId>(previous),
                             std::span<const CellId>(cells));
  return true;
}

bool RelayServer::AllowRelay(int peer_id, PlayerId sender, std::size_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  const double events_rate = options_.CustomEventsPerSecond;
  const double bytes_rate = options_.CustomEventBytesPerSecond;
  auto [it, added] = relay_buckets_.try_emplace(peer_id);
  RelayBucket& b = it->second;
  if (added) {
    b.events = events_rate;
    b.bytes = bytes_rate;
    b.refilled = now;
  } else {
    double seconds = std::chrono::duration<double>(now - b.refilled).count();
    b.refilled = now;
    b.events = std::min(events_rate, b.events + seconds * events_rate);
    b.bytes = std::min(bytes_rate, b.bytes + seconds * bytes_rate);
  }
  const bool too_big =
      options_.MaxCustomEventBytes > 0 && bytes > static_cast<std::size_t>(options_.MaxCustomEventBytes);
  const bool limited =
      (events_rate > 0 && b.events < 1) || (bytes_rate > 0 && b.bytes < static_cast<double>(bytes));
  if (!too_big && !limited) {
    if (events_rate > 0) b.events -= 1;
    if (bytes_rate > 0) b.bytes -= static_cast<double>(bytes);
    return true;
  }
  ++b.dropped;
  // One line per second per peer at most, with the count dropped since the last.
  if (now - b.last_warning >= std::chrono::seconds(1)) {
    logger_.Warning(
        "Custom events of player {PlayerId} dropped by the relay limit ({Dropped} since the last report; "
        "{EventsPerSecond} events/s, {BytesPerSecond} bytes/s, {MaxBytes} bytes per event)",
        sender, b.dropped, options_.CustomEventsPerSecond, options_.CustomEventBytesPerSecond,
        options_.MaxCustomEventBytes);
    b.last_warning = now;
    b.dropped = 0;
  }
  return false;
}

void RelayServer::RelayCustomEvent(const NetPeerPtr& peer, PlayerId sender, NetDataReader& reader,
                                   DeliveryMethod method, std::span<const std::uint8_t> whole, Outbox& out) {
  const PlayerId claimed = PlayerId::Deserialize(reader);
  const auto target = static_cast<RelayEventTarget>(reader.GetByte());
  if (claimed != sender) {
    logger_.Warning("Header sender {Sender} does not match real sender {User}", claimed, sender);
    return;
  }
  StateLock lock(peers_.StateMutex());
  auto& msg = out.Add(whole, method);
  const std::vector<PlayerId>* receivers = nullptr;
  bool others = false;
  switch (target) {
    case RelayEventTarget::AreaOfInterestOthers:
    case RelayEventTarget::AreaOfInterestAll: {
      others = target == RelayEventTarget::AreaOfInterestOthers;
      auto area = context_.AreaOfPlayer.find(sender);
      if (area == context_.AreaOfPlayer.end() || !area->second) {
        if (!others)
          logger_.Warning("Message sent to AreaOfInterestAll, but player {PlayerId} is not in any area",
                          sender);
        break;
      }
      auto members = context_.PlayersInArea.find(*area->second);
      if (members != context_.PlayersInArea.end()) receivers = &members->second;
      break;
    }
    case RelayEventTarget::AllOthers:
    case RelayEventTarget::All:
      others = target == RelayEventTarget::AllOthers;
      receivers = &context_.ConnectedPlayers;
      break;
    default:
      break;
  }
  if (!receivers || !AllowRelay(peer->Id(), sender, whole.size())) return;
  for (PlayerId p : *receivers) {
    auto it = context_.PeersByPlayer.find(p);
    if (it == context_.PeersByPlayer.end() || !it->second) continue;
    if (!peers_.IsWelcomed(it->second->Id())) continue;
    if (others && it->second == peer) continue;
    msg.peers.push_back(it->second);
  }
}

// ---- handler table -------------------------------------------------------------------

void RelayServer::RequireBuiltIn(std::uint16_t code) {
  if (code > kMaxBuiltInEvent)
    throw ArgumentOutOfRangeException("eventCode", "Built-in codes end at MaxBuiltInEvent.");
}

void RelayServer::RequireCustom(std::uint16_t code) {
  if (code < kMinAnyCustomEvent)
    throw ArgumentOutOfRangeException("eventCode", "Mod codes start at MinAnyCustomEvent.");
}

namespace {
using HandlerList = std::vector<MessageHandlerPtr>;
}

// Handler lists are copied on change, so the switch calls a snapshot.
void RelayServer::Combine(std::uint16_t code, const MessageHandlerPtr& handler) {
  auto next = std::make_shared<HandlerList>();
  if (auto it = message_handlers_.find(code); it != message_handlers_.end()) *next = *it->second;
  next->push_back(handler);
  message_handlers_[code] = std::move(next);
}

bool RelayServer::Remove(std::uint16_t code, const MessageHandlerPtr& handler) {
  auto it = message_handlers_.find(code);
  if (it == message_handlers_.end()) return false;
  auto next = std::make_shared<HandlerList>(*it->second);
  auto pos = std::find(next->rbegin(), next->rend(), handler);  // the last occurrence, as a delegate removal
  if (pos == next->rend()) return false;
  next->erase(std::next(pos).base());
  if (next->empty())
    message_handlers_.erase(it);
  else
    it->second = std::move(next);
  return true;
}

void RelayServer::AddBuiltInMessageHandler(std::uint16_t code, const MessageHandlerPtr& handler) {
  RequireBuiltIn(code);
  std::unique_lock lock(handlers_mutex_);
  Combine(code, handler);
}

void RelayServer::RemoveBuiltInMessageHandler(std::uint16_t code, const MessageHandlerPtr& handler) {
  RequireBuiltIn(code);
  std::unique_lock lock(handlers_mutex_);
  Remove(code, handler);
}

void RelayServer::AddServerRpcMessageHandler(std::uint16_t code, const ServerRpcHandlerPtr& handler) {
  RequireCustom(code);
  std::unique_lock lock(handlers_mutex_);
  auto& [wrapper, count] = rpc_wrappers_[handler.get()];
  if (!wrapper) {
    ServerRpcHandlerPtr inner = handler;
    wrapper =
        std::make_shared<const MessageHandler>([inner](NetworkThreadContext&, const ServerEventHeader& header,
                                                       NetDataReader& reader) { (*inner)(header, reader); });
  }
  ++count;
  server_rpc_codes_[code] = true;
  Combine(code, wrapper);
}

void RelayServer::RemoveServerRpcMessageHandler(std::uint16_t code, const ServerRpcHandlerPtr& handler) {
  RequireCustom(code);
  std::unique_lock lock(handlers_mutex_);
  auto w = rpc_wrappers_.find(handler.get());
  if (w == rpc_wrappers_.end() || !Remove(code, w->second.first)) return;
  if (--w->second.second == 0) rpc_wrappers_.erase(w);
}

int RelayServer::RpcWrapperCount(const ServerRpcHandlerPtr& handler) const {
  std::shared_lock lock(handlers_mutex_);
  auto w = rpc_wrappers_.find(handler.get());
  return w == rpc_wrappers_.end() ? 0 : w->second.second;
}

// ---- kicks ---------------------------------------------------------------------------

bool RelayServer::DeferIfStateHeld(std::function<void()> action) {
  if (t_state_depth == 0 && t_connection_depth == 0) return false;
  // Called under the network-state lock (a player event): taking
  // ConnectionLock here would break the lock order, and a disconnect raised
  // now would run inside the hold.
  t_deferred.push_back(std::move(action));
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

// ---- world seam ----------------------------------------------------------------------

void RelayServer::RecordEntitySequence(const api::multiplayer::NetworkId& id) {
  if (id.Player == PlayerId::Server || id.Sequence == 0xFFFFFFFFu) return;
  StateLock lock(peers_.StateMutex());
  auto& next = next_sequence_[id.Player];
  next = std::max(next, id.Sequence + 1);
}

void RelayServer::SetNextEntitySequence(PlayerId player, std::uint32_t next) {
  StateLock lock(peers_.StateMutex());
  next_sequence_[player] = next;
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
  if (server_banned_ && server_banned_()) {
    logger_.Warning("Connection request from [{Ip}] rejected: this server is banned by Halvern", Ip(request));
    reason = DisconnectedReason::ServerBanned;
    return false;
  }
  Guid user;
  if (!tickets_.TryResolve(options.Ticket, user)) {
    logger_.Warning("Connection request from [{Ip}] rejected: ticket {Ticket} not found in store",
                    Ip(request), TicketFingerprint(options.Ticket));
    reason = DisconnectedReason::ExpiredTicket;
    return false;
  }
  if (listing_.Enabled) {
    const int count = peers_.ConnectedCount();
    if (count >= listing_.MaxPlayers) {
      logger_.Warning("Connection request from [{Ip}] rejected: server is full ({Count}/{Max})", Ip(request),
                      count, listing_.MaxPlayers);
      reason = DisconnectedReason::ServerFull;
      return false;
    }
  }
  reason.reset();
  return true;
}

}  // namespace halvern::relay::server
