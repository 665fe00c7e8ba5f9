#pragma once
// The network server: admits ticketed connections, welcomes players, switches
// their messages, relays custom events and sends to players.
//
// Threads. The transport raises every event at once on its own threads
// (receive thread: requests, connects, messages; the logic threads, each
// sending for its share of the peers: their time-outs, possibly at once; the
// kicking thread: local disconnects). All network state (the context below
// and the peer manager's maps) is guarded by one recursive lock, the peer
// manager's StateMutex(). Lock order (LockRank.hpp): the store, ConnectionLock,
// the network state, the ticket store. Packets are built under the state lock and
// sent after it is released; the lock is never held while the transport
// raises an inline disconnect (kicks and drops release everything first). The
// player events are raised under the state lock, in the order of the changes;
// their subscribers must only queue work (a kick asked for while the state
// lock is held is deferred to the loop's queued actions). Every message the
// server sends to its peers (relayed events, its own packets, world
// messages) goes through the "relay-fanout" workers, one per share of the
// peers, not on the receive thread, so acks, pings and handshakes never wait
// behind a fan-out. The relay's own packets and relayed events are posted
// under the state lock that decided them, and the world's after the decision
// they follow, so each peer gets its messages in the order the server decided
// them (a player's last relayed events before "left"). A
// reliable event the full relay queue cannot take disconnects its sender,
// never a receiver; kicks and drops act at once. Message handlers of
// registered codes and the loop's queued actions run without the lock. The
// world store is touched only by the loop thread: the welcome's next entity
// sequence comes from RecordEntitySequence, which the world calls there.
// The welcome finds its accepted request by the peer's address, so it holds
// whatever thread or order the connect event comes in. Lines caused by
// outside input go through InputLogLimiter(). The implementation files
// (admission, message switch, handler table, kicks) follow this contract.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/CellId.hpp"
#include "halvern/api/PendingActionScheduler.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/native/Event.hpp"
#include "halvern/native/RankedMutex.hpp"
#include "halvern/replication/NetworkId.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"
#include "halvern/server/network/PeerManager.hpp"
#include "halvern/server/network/RelayProtocol.hpp"
#include "halvern/transport/NetManager.hpp"

namespace halvern::relay::server {

namespace detail {
class RelayFanout;
struct RelayReceiverSet;
}  // namespace detail

using api::AreaId;
using api::CellId;
using transport::DeliveryMethod;
using transport::NetDataReader;
using transport::NetDataWriter;
using transport::NetPeerPtr;

struct RelayServerOptions {
  int Port = 0;                  // Server:Port (0 picks a free port, for tests)
  bool NoDisconnect = false;     // Server:NoDisconnect
  bool SimulateLatency = false;  // the transport's simulated latency
  // Per-peer limits on custom events relayed to other players, so one client
  // cannot multiply traffic without bound: a token bucket of events and of
  // bytes per second (burst = one second's worth) and a largest event.
  int CustomEventsPerSecond = 240;
  int CustomEventBytesPerSecond = 512 * 1024;
  int MaxCustomEventBytes = 64 * 1024;
  // Tests only: the transport's events wait for PollEvents instead of being
  // raised at once on its threads, so they come in another order.
  bool QueueTransportEvents = false;
  // Tests only: the relay limit's clock (empty: the steady clock), so that a
  // test decides when the buckets refill. Called on the network threads.
  std::function<std::chrono::steady_clock::time_point()> RelayLimitClock{};
};

// The network server's view of who is connected and where. Guarded by the
// network-state lock (RelayServer::LockState()).
struct NetworkThreadContext {
  std::unordered_map<PlayerId, NetPeerPtr> PeersByPlayer;
  std::unordered_map<PlayerId, Guid> UserByPlayer;
  std::vector<PlayerId> ConnectedPlayers;
  std::unordered_map<PlayerId, std::optional<AreaId>> AreaOfPlayer;
  std::vector<AreaId> Areas;
  std::unordered_map<AreaId, std::vector<PlayerId>> PlayersInArea;
  std::unordered_map<PlayerId, std::vector<CellId>> ActiveCellsOfPlayer;
};

struct ServerEventHeader {
  std::uint16_t EventCode = 0;
  PlayerId Sender;
};

using MessageHandler = std::function<void(NetworkThreadContext&, const ServerEventHeader&, NetDataReader&)>;
using MessageHandlerPtr = std::shared_ptr<const MessageHandler>;
using ServerRpcHandler = std::function<void(const ServerEventHeader&, NetDataReader&)>;
using ServerRpcHandlerPtr = std::shared_ptr<const ServerRpcHandler>;
// A validator: sets the reason to refuse; false stops the list.
using CanConnectDelegate = std::function<bool(
    transport::ConnectionRequest&, std::optional<DisconnectedReason>&, const RelayConnectionOptions&)>;

// Holds the network-state lock. Kicks and drops asked for while a thread
// holds it run on that thread right after its outermost hold ends.
class StateLock {
 public:
  explicit StateLock(native::RankedRecursiveMutex& mutex);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  void Unlock();

 private:
  std::unique_lock<native::RankedRecursiveMutex> lock_;
};

class IPlayerKicker {
 public:
  virtual ~IPlayerKicker() = default;
  virtual void KickPlayer(const Guid& user, DisconnectedReason reason) = 0;
};

class IRelayServer : public IPlayerKicker {
 public:
  virtual void AddServerRpcMessageHandler(std::uint16_t code, const ServerRpcHandlerPtr& handler) = 0;
  virtual void RemoveServerRpcMessageHandler(std::uint16_t code, const ServerRpcHandlerPtr& handler) = 0;
  virtual void SendToOne(PlayerId player, const NetDataWriter& writer, DeliveryMethod method) = 0;
};

class RelayServer final : public IRelayServer {
 public:
  using Scheduler = api::PendingActionScheduler<NetworkThreadContext>;
  // Relayed custom events waiting for the send workers at most. Past it, a
  // sender holding at least an even share of the waiting events has its
  // reliable event refused and is disconnected, its unreliable one dropped;
  // a sender holding less is still taken, up to twice this.
  static constexpr int kMaxWaitingRelayedEvents = 1 << 12;

  RelayServer(RelayServerOptions options, PeerManager& peers, ConnectionTicketStore& tickets,
              NetworkMetricsCollector& metrics, logging::Logger logger);
  ~RelayServer() override;
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // ---- life cycle (called by the loop host on the loop thread) ----
  // Binds the scheduler to this thread, starts the transport, raises
  // OnServerStarting then OnServerStarted. False when the port cannot be bound.
  bool Start();
  // Stops the transport (disconnect messages, no disconnect events), unbinds
  // the scheduler, raises OnServerStopped.
  void Stop();
  bool IsRunning() const noexcept { return running_.load(); }
  // Running with its UDP socket bound; false while running without one
  // (the port could not be bound) and when not running.
  bool HasGameSocket() const noexcept;
  int Port() const noexcept;
  // One tick's network work: poll (nothing with unsynced events), the update
  // event, the queued actions, then wake the sender.
  void PollEvents();
  void RaiseServerUpdate();
  void RunQueuedActions();
  void TriggerUpdate();
  Scheduler& GetScheduler() noexcept { return scheduler_; }
  NetworkMetricsCollector& Metrics() noexcept { return metrics_; }
  PeerManager& Peers() noexcept { return peers_; }
  // The tables peers and players grow, the relayed events waiting and the
  // transport's receive bytes (any thread; takes the state lock). Each
  // player's next entity sequence is kept for the process's life, as its id.
  TableSizes Sizes() const;
  transport::NetManager& Manager() noexcept { return *manager_; }

  // ---- events ----
  Event<> OnServerStarting;
  Event<> OnServerStarted;
  Event<> OnServerStopped;
  Event<NetworkThreadContext&> OnServerUpdate;
  Event<NetworkThreadContext&, PlayerId, const Guid&> OnPlayerConnected;
  Event<NetworkThreadContext&, PlayerId, const Guid&, transport::DisconnectReason> OnPlayerDisconnected;
  Event<NetworkThreadContext&, PlayerId, const AreaId&> OnPlayerJoinedArea;
  Event<NetworkThreadContext&, PlayerId, const AreaId&> OnPlayerLeftArea;
  Event<NetworkThreadContext&, PlayerId, std::span<const CellId>, std::span<const CellId>>
      OnActiveCellsChanged;

  // ---- admission ----
  int AddConnectionValidator(CanConnectDelegate validator);
  bool RemoveConnectionValidator(int token);

  // ---- handlers ----
  void AddServerRpcMessageHandler(std::uint16_t code, const ServerRpcHandlerPtr& handler) override;
  void RemoveServerRpcMessageHandler(std::uint16_t code, const ServerRpcHandlerPtr& handler) override;
  void AddBuiltInMessageHandler(std::uint16_t code, const MessageHandlerPtr& handler);
  void RemoveBuiltInMessageHandler(std::uint16_t code, const MessageHandlerPtr& handler);
  static void RequireBuiltIn(std::uint16_t code);
  static void RequireCustom(std::uint16_t code);
  int RpcWrapperCount(const ServerRpcHandlerPtr& handler) const;  // its reference count, 0 when none

  // ---- sends ----
  // Queues one message to the peers on their ordered send path, behind
  // everything posted to them before; trigger starts a send pass at once.
  // The relay's own packets that follow its state (joins, leaves, the
  // relayed events) are posted under the state lock that decided them.
  void SendToPeers(std::span<const NetPeerPtr> peers, std::span<const std::uint8_t> bytes,
                   DeliveryMethod method, bool trigger);
  void SendToOne(PlayerId player, const NetDataWriter& writer, DeliveryMethod method) override;
  void SendToAll(const std::vector<PlayerId>& players, const NetDataWriter& writer, DeliveryMethod method);
  void SendToAllExcept(const std::vector<PlayerId>& players, PlayerId except, const NetDataWriter& writer,
                       DeliveryMethod method);
  std::optional<int> GetMaxPacketSize(DeliveryMethod method) const;
  WireCounters ReadWireCounters() const;
  void RecordEgress(const NetDataWriter& writer, int recipients);

  // Tests: while held, messages wait on the ordered send path instead of
  // being queued to the transport, so a test can line them up; WaitingSends
  // counts them.
  void HoldSends(bool held);
  std::int64_t WaitingSends() const;

  // ---- kicks ----
  void KickPlayer(const Guid& user, DisconnectedReason reason) override;
  void DropConnection(const Guid& user);
  void KickAllPlayers(DisconnectedReason reason);

  // ---- world seam (loop thread) ----
  // The welcome tells a player the next sequence for its own entities: one
  // more than the largest sequence the world has seen for that player.
  void RecordEntitySequence(const api::multiplayer::NetworkId& id);
  void SetNextEntitySequence(PlayerId player, std::uint32_t next);

  // ---- packets ----
  static NetDataWriter CreateJoinAreaPacket(PlayerId player, const std::vector<PlayerId>& players,
                                            const AreaId& area);
  static NetDataWriter CreateLeaveAreaPacket(PlayerId player);
  static NetDataWriter CreateSetActiveCellsPacket(PlayerId player, std::span<const CellId> cells);
  static NetDataWriter CreateOtherPlayerJoinAreaPacket(PlayerId player);
  static NetDataWriter CreateOtherPlayerLeaveAreaPacket(PlayerId player);

  // Lines caused by outside input go through this limiter (InputLogSource.hpp).
  logging::LogRateLimiter& InputLogLimiter() noexcept { return input_log_limiter_; }
  logging::LimitedLog InputLog(std::uint64_t source) noexcept {
    return {logger_, input_log_limiter_, source};
  }

  // Read the context only under this lock.
  StateLock LockState() const { return StateLock(peers_.StateMutex()); }
  NetworkThreadContext& Context() noexcept { return context_; }

 private:
  class Outbox;
  struct RelayBucket {
    double events = 0;
    double bytes = 0;
    std::chrono::steady_clock::time_point refilled{};
    std::chrono::steady_clock::time_point last_warning{};
    std::int64_t dropped = 0;
  };

  void OnConnectionRequest(const transport::ConnectionRequestPtr& request);
  void OnPeerConnected(const NetPeerPtr& peer);
  void OnPeerDisconnected(const NetPeerPtr& peer, const transport::DisconnectInfo& info);
  void OnNetworkReceive(const NetPeerPtr& peer, transport::NetPacketReader& reader, std::uint8_t channel,
                        DeliveryMethod method);
  void HandleMessage(const NetPeerPtr& peer, NetDataReader& reader, DeliveryMethod method,
                     std::span<const std::uint8_t> whole);
  bool HandleAreaRequest(const NetPeerPtr& peer, PlayerId sender, NetDataReader& reader, Outbox& out);
  // An active-cells message is read, copied and echoed before the state lock
  // (a long list must not hold the lock every send of the world thread
  // waits for); under the lock the lists are only swapped and announced.
  struct ActiveCellsRequest {
    std::vector<CellId> cells;
    std::vector<CellId> kept;  // the copy the context keeps; then the previous list
    NetDataWriter echo;
  };
  std::optional<ActiveCellsRequest> ReadActiveCells(const NetPeerPtr& peer, PlayerId sender,
                                                    NetDataReader& reader);
  void ApplyActiveCells(const NetPeerPtr& peer, PlayerId sender, ActiveCellsRequest& request, Outbox& out);
  // Picks the receivers and posts the event to their send path; a reliable
  // event the full queue cannot take disconnects the sender.
  void RelayCustomEvent(const NetPeerPtr& peer, PlayerId sender, NetDataReader& reader, DeliveryMethod method,
                        std::span<const std::uint8_t> whole);
  bool AllowRelay(int peer_id, PlayerId sender, std::size_t bytes);
  // Under the state lock: the welcomed peers of the players listed, kept
  // until the membership changes (ChangedMembers).
  const std::shared_ptr<const detail::RelayReceiverSet>& ReceiversOf(const std::vector<PlayerId>& players);
  void ChangedMembers() noexcept { ++members_generation_; }
  void RemovePlayerFromArea(const NetPeerPtr& peer, PlayerId player, Outbox& out);
  void Reject(transport::ConnectionRequest& request, DisconnectedReason reason);
  // Under the state lock that built them: posts the outbox's messages.
  void Post(Outbox& out);
  // After the lock: the outbox's disconnects; clears it.
  void Flush(Outbox& out);
  std::optional<NetPeerPtr> PeerFor(PlayerId player) const;
  void SendToMany(const std::vector<PlayerId>& players, std::optional<PlayerId> except,
                  const NetDataWriter& writer, DeliveryMethod method);
  bool DeferIfStateHeld(std::function<void()> action);
  // With handlers_mutex_ held.
  void Combine(std::uint16_t code, const MessageHandlerPtr& handler);
  bool Remove(std::uint16_t code, const MessageHandlerPtr& handler);
  std::vector<CanConnectDelegate> ValidatorsSnapshot() const;

  RelayServerOptions options_;
  PeerManager& peers_;
  ConnectionTicketStore& tickets_;
  NetworkMetricsCollector& metrics_;
  logging::Logger logger_;
  logging::LogRateLimiter input_log_limiter_;

  NetworkThreadContext context_;
  Scheduler scheduler_;
  transport::EventBasedNetListener listener_;
  std::unique_ptr<transport::NetManager> manager_;
  std::unique_ptr<detail::RelayFanout> fanout_;  // every send to peers, in order, off the receive thread
  std::vector<EventToken> listener_tokens_;

  native::RankedMutex connection_lock_{native::LockRank::kConnection};  // ConnectionLock

  // An accepted request's player and reconnect ticket, until its peer is welcomed.
  struct PendingWelcome {
    PlayerId player;
    ConnectionTicket reconnect_ticket;
  };
  // Under the state lock, by the request's (and so the peer's) address.
  std::unordered_map<transport::NetEndPoint, PendingWelcome, transport::NetEndPointHash> pending_welcomes_;

  mutable std::mutex validators_mutex_;
  std::vector<std::pair<int, CanConnectDelegate>> validators_;
  int next_validator_token_ = 1;

  mutable std::shared_mutex handlers_mutex_;
  std::unordered_map<std::uint16_t, std::shared_ptr<const std::vector<MessageHandlerPtr>>> message_handlers_;
  std::unordered_map<std::uint16_t, bool> server_rpc_codes_;
  std::unordered_map<const ServerRpcHandler*, std::pair<MessageHandlerPtr, int>> rpc_wrappers_;

  // Under the state lock.
  std::unordered_map<PlayerId, std::uint32_t> next_sequence_;
  std::unordered_map<int, RelayBucket> relay_buckets_;
  // By the address of the list in the context (areas' member lists, the
  // connected players); dropped whenever members_generation_ moves on.
  std::unordered_map<const std::vector<PlayerId>*, std::shared_ptr<const detail::RelayReceiverSet>>
      receiver_sets_;
  std::uint64_t members_generation_ = 0;
  std::uint64_t receiver_sets_generation_ = 0;

  std::atomic<bool> running_{false};
  native::RankedMutex lifecycle_mutex_{native::LockRank::kRelayLifecycle};
};

// The validator the server registers: a remote ban, an unknown ticket and,
// while the server is listed, a full server refuse the request.
class SelfHostedConnectionValidator {
 public:
  struct ListingLimits {
    bool Enabled = false;  // ServerList:Enabled
    int MaxPlayers = 0;    // ServerList:MaxPlayers
  };
  SelfHostedConnectionValidator(RelayServer& server, ConnectionTicketStore& tickets, PeerManager& peers,
                                ListingLimits listing, std::function<bool()> server_banned,
                                logging::Logger logger);
  void Start();  // appends the validator
  void Stop();   // removes it
  bool OnCanConnect(transport::ConnectionRequest& request, std::optional<DisconnectedReason>& reason,
                    const RelayConnectionOptions& options);

 private:
  RelayServer& server_;
  ConnectionTicketStore& tickets_;
  PeerManager& peers_;
  ListingLimits listing_;
  std::function<bool()> server_banned_;
  logging::Logger logger_;
  int token_ = 0;
};

}  // namespace halvern::relay::server
