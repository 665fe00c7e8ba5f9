// The network server's life cycle, sends, packets and world seam; admission,
// the message switch, the handler table and kicks have their own files.
#include "halvern/server/network/RelayServer.hpp"

#include "halvern/server/host/Host.hpp"

#include <cerrno>
#include <system_error>

#include <algorithm>
#include <thread>

#include "RelayFanout.hpp"
#include "RelayLockDepth.hpp"
#include "RelayOutbox.hpp"

namespace halvern::relay::server {

namespace detail {

void RunDeferred() {
  if (HoldsNetworkLock() || t_deferred.empty()) return;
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

}  // namespace detail

using detail::NewPacket;

StateLock::StateLock(native::RankedRecursiveMutex& mutex) : lock_(mutex) { ++detail::t_state_depth; }

StateLock::~StateLock() { Unlock(); }

void StateLock::Unlock() {
  if (!lock_.owns_lock()) return;
  lock_.unlock();
  --detail::t_state_depth;
  detail::RunDeferred();
}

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
  settings.UnsyncedEvents = !options_.QueueTransportEvents;
  settings.SimulateLatency = options_.SimulateLatency;
  settings.DisconnectTimeout = options_.NoDisconnect ? 3'600'000 : 5'000;
  settings.DisconnectOnUnreachable = !options_.NoDisconnect;
  // Every peer keeps one MTU of 1,024 bytes (well under the 1,280 every IPv6
  // path carries), so the delta senders' size limit holds for all players.
  settings.MtuDiscovery = false;
  settings.MtuOverride = 1024;
  // A few workers share the fan-out of relayed events (each of 1,000
  // receivers is one queued packet), and twice as many logic threads send it,
  // each for its peers (copying into datagrams and the kernel's send path,
  // which on loopback also delivers, cost more than the queueing): at 1,000
  // clients x 10 events/s on 15 cores, three logic threads ran full and let
  // p99 reach 94 to 149 ms; six kept it at 23 to 27 ms on less CPU.
  // As many receive threads as workers take the acks (one per relayed
  // message) and the handshakes, each for the peers the kernel gives its
  // socket.
  const int workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 4, 1, 4);
  settings.LogicThreads = 2 * workers;
  settings.ReceiveThreads = workers;
  logger_.Information("Relay no-disconnect mode: {NoDisconnect} (DisconnectTimeout {TimeoutMs} ms)",
                      options_.NoDisconnect, settings.DisconnectTimeout);
  manager_ = std::make_unique<transport::NetManager>(listener_, settings);
  fanout_ = std::make_unique<detail::RelayFanout>(*manager_, logger_, workers);
}

RelayServer::~RelayServer() {
  if (running_) Stop();
  fanout_.reset();
  manager_.reset();
  listener_.ClearAll();
}

int RelayServer::Port() const noexcept {
  int bound = manager_ ? manager_->LocalPort() : 0;
  return bound != 0 ? bound : options_.Port;
}

bool RelayServer::HasGameSocket() const noexcept {
  return running_.load() && manager_ && manager_->IsRunning();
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
  // The transport reports a failed bind as false and leaves the bind's errno.
  errno = 0;
  // A transport that a test or fuzzer already runs without sockets (it
  // hands the datagrams in itself) is taken as it is.
  if (!manager_->IsRunning() &&
      !manager_->Start(transport::kIPv4Any, transport::kIPv6Any, options_.Port, false)) {
    int error = errno;
    const std::string reason =
        error != 0 ? std::generic_category().message(error) : std::string("the port could not be bound");
    logger_.Error("Failed to start server on port {Port}: {Reason}", options_.Port, reason);
    // The server runs on without its game socket: the operator hears of it
    // even where the log is not read.
    host::process::WriteStderrLine("the game socket could not be bound to UDP port " +
                                   std::to_string(options_.Port) + " (\"Server:Port\"): " + reason +
                                   "; the server runs without it, so no player can connect; free the port "
                                   "and restart");
    return false;
  }
  fanout_->Start();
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
  fanout_->Stop();
  {
    StateLock lock(peers_.StateMutex());
    pending_welcomes_.clear();  // accepted requests whose connect event never came
  }
  scheduler_.SetOwnerThread({});
  OnServerStopped.Raise();
}

void RelayServer::PollEvents() { manager_->PollEvents(); }
// Each phase of the tick posts its sends with one wake-up per send worker.
void RelayServer::RaiseServerUpdate() {
  detail::RelayFanout::DeferredWakes deferred(*fanout_);
  OnServerUpdate.Raise(context_);
}
void RelayServer::RunQueuedActions() {
  detail::RelayFanout::DeferredWakes deferred(*fanout_);
  api::PendingActionUpdater(scheduler_).Update();
}
void RelayServer::TriggerUpdate() { manager_->TriggerUpdate(); }

// ---- sending helpers -----------------------------------------------------------------

void RelayServer::SendToPeers(std::span<const NetPeerPtr> peers, std::span<const std::uint8_t> bytes,
                              DeliveryMethod method, bool trigger) {
  if (peers.empty()) return;
  // Counted before the post: a worker may put the message on the wire at
  // once, and a sample must never lag what a client received.
  metrics_.RecordEgress(bytes, static_cast<int>(peers.size()));
  auto& m = fanout_->Acquire(bytes, method);
  for (const auto& peer : peers) m.Add(peer);
  m.trigger = trigger;
  fanout_->Post(m);
}

void RelayServer::Post(Outbox& out) {
  for (auto& m : out.Messages()) {
    if (m.all_peers) {
      metrics_.RecordEgress(m.bytes, manager_->ConnectedPeersCount());
      auto& all = fanout_->Acquire(m.bytes, m.method);
      all.all_peers = true;
      fanout_->Post(all);
    } else {
      SendToPeers(m.peers, m.bytes, m.method, false);
    }
  }
  // Messages leave with the loop's flush at the end of its tick (WakeSender),
  // packed per peer, rather than in one send pass per message.
  out.ClearMessages();
}

void RelayServer::Flush(Outbox& out) {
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
  SendToPeers(std::span<const NetPeerPtr>(&*peer, 1), writer.AsSpan(), method, true);
}

void RelayServer::SendToMany(const std::vector<PlayerId>& players, std::optional<PlayerId> except,
                             const NetDataWriter& writer, DeliveryMethod method) {
  Outbox::Lease lease;
  auto& targets = (*lease).Scratch();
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
  lock.Unlock();
  SendToPeers(targets, writer.AsSpan(), method, true);
}

void RelayServer::SendToAll(const std::vector<PlayerId>& players, const NetDataWriter& writer,
                            DeliveryMethod method) {
  SendToMany(players, std::nullopt, writer, method);
}

void RelayServer::SendToAllExcept(const std::vector<PlayerId>& players, PlayerId except,
                                  const NetDataWriter& writer, DeliveryMethod method) {
  SendToMany(players, except, writer, method);
}

void RelayServer::HoldSends(bool held) { fanout_->Hold(held); }
std::int64_t RelayServer::WaitingSends() const { return fanout_->Waiting(); }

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

TableSizes RelayServer::Sizes() const {
  auto size = [](const auto& table) { return static_cast<std::int64_t>(table.size()); };
  StateLock lock(peers_.StateMutex());
  std::int64_t listed_cells = 0;
  for (const auto& [player, cells] : context_.ActiveCellsOfPlayer) listed_cells += size(cells);
  TableSizes sizes{{"peers of players", size(context_.PeersByPlayer)},
                   {"users of players", size(context_.UserByPlayer)},
                   {"connected players", size(context_.ConnectedPlayers)},
                   {"areas of players", size(context_.AreaOfPlayer)},
                   {"relay areas", size(context_.Areas)},
                   {"players in areas", size(context_.PlayersInArea)},
                   {"active cell lists", size(context_.ActiveCellsOfPlayer)},
                   {"active cells listed", listed_cells},
                   {"pending welcomes", size(pending_welcomes_)},
                   {"relay buckets", size(relay_buckets_)},
                   {"receiver sets", size(receiver_sets_)}};
  const TableSizes peers = peers_.Sizes();
  sizes.insert(sizes.end(), peers.begin(), peers.end());
  if (fanout_) {
    const auto relayed = fanout_->RelayedWaiting();
    sizes.insert(sizes.end(), {{"relayed events waiting", relayed.events},
                               {"relayed bytes waiting", relayed.bytes},
                               {"relayed senders waiting", relayed.senders}});
  }
  if (manager_) sizes.emplace_back("receive buffer bytes", manager_->ReceiveBufferBytes());
  return sizes;
}

}  // namespace halvern::relay::server
