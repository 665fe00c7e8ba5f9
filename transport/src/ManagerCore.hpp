#pragma once
// The engine behind NetManager. Its members are defined by concern:
// Host.cpp (sockets and threads), ReceiveSockets.cpp (the IPv4 sockets sharing the port, one receive thread
// each), Manual.cpp (driven without threads), Events.cpp, PeerTable.cpp, PeerCalls.cpp (the application's
// calls), SocketIo.cpp, Receive.cpp (one handler per packet kind), Delivery.cpp (ordering and reassembly),
// Reliability.cpp (acks, resends, the logic thread's per-peer update). Lock order: the transport's ranks in
// LockRank.hpp (the peer table before a peer's lock, never the other way round). No syscall under a peer's
// lock: its data stops where the send batch is full (SendBatch::HasRoom), and the batch leaves after the
// lock.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "NetEvent.hpp"
#include "PacketPool.hpp"
#include "PeerState.hpp"
#include "Protocol.hpp"
#include "SocketIo.hpp"
#include "halvern/native/RankedMutex.hpp"
#include "halvern/transport/ConnectionRequest.hpp"
#include "halvern/transport/EventBasedNetListener.hpp"
#include "halvern/transport/NetManager.hpp"
#include "halvern/transport/NetPeer.hpp"
#include "halvern/transport/NetSettings.hpp"
#include "halvern/transport/NetStatistics.hpp"

namespace halvern::transport::detail {

// Per-thread scratch of a library thread.
struct ThreadContext {
  explicit ThreadContext(ManagerCore& core) : sender(core) {}
  Sender sender;
  std::vector<NetEvent> events;
  std::vector<NetPeerPtr> peers;        // snapshot of the peer list (logic thread)
  std::vector<NetPeerPtr> flush_peers;  // peers with acks to write after a batch
  std::vector<NetPeerPtr> ready_peers;  // acks opened a full window or found losses
  struct Removal {
    NetPeerPtr peer;
    bool raise;
    DisconnectReason reason;
    int socket_error;
  };
  std::vector<Removal> removals;
  PacketDrops drops;  // acked packets' references, given back at the end of a batch
};

// The receive side's scratch: one recvmmsg batch of datagrams and addresses.
struct ReceiveScratch {
  static constexpr int kBatch = 64;
  std::vector<std::array<std::uint8_t, kMaxDatagram>> buffers =
      std::vector<std::array<std::uint8_t, kMaxDatagram>>(kBatch);
  std::array<sockaddr_storage, kBatch> addresses{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
};

// One packet of a known peer on its way through a receive handler, under the
// peer's lock.
struct Inbound {
  const NetEndPoint& from;
  const NetPeerPtr& peer;
  PeerState& s;
  const PacketView& view;
  ConnectionState state;  // when the packet came
  std::int64_t now;
  const std::uint8_t* Bytes() const noexcept { return view.bytes.data(); }
  int Size() const noexcept { return static_cast<int>(view.bytes.size()); }
};

class ManagerCore : public std::enable_shared_from_this<ManagerCore> {
 public:
  ManagerCore(NetManager& owner, EventBasedNetListener& listener, NetSettings settings);
  ~ManagerCore();

  NetManager& owner;
  EventBasedNetListener& listener;
  NetSettings settings;
  NetStatistics statistics;
  PacketPool pool;

  // With manual, binds the sockets and starts no thread (see ManualReceive).
  bool Start(std::string_view ipv4, std::string_view ipv6, int port, bool manual);
  void Stop(bool send_disconnects);
  bool IsRunning() const noexcept { return running_.load(std::memory_order_acquire); }
  int LocalPort() const noexcept { return local_port_; }
  void TriggerUpdate() noexcept;
  void PollEvents(int max_events);

  NetPeerPtr Connect(const NetEndPoint& target, std::span<const std::uint8_t> data);
  NetPeerPtr Accept(ConnectionRequest& request);
  void Reject(ConnectionRequest& request, std::span<const std::uint8_t> data);
  void Send(NetPeer& peer, const std::uint8_t* data, int length, std::uint8_t channel, DeliveryMethod method);
  // One message to many peers: the arguments are checked and the packets
  // planned once (again only when a peer's MTU differs); a peer the message
  // cannot go to is skipped and the first such error thrown at the end.
  void SendMany(std::span<const NetPeerPtr> peers, const std::uint8_t* data, int length, std::uint8_t channel,
                DeliveryMethod method);
  // Messages to the same peers, in order: as SendMany for each, but a
  // peer's lock is taken once per run of up to kSendRun messages.
  void SendBatch(std::span<const NetPeerPtr> peers, std::span<const BatchedMessage> messages,
                 std::uint8_t channel, DeliveryMethod method);
  // Bounds how long a batch holds one peer's lock (its logic thread waits).
  static constexpr std::size_t kSendRun = 64;
  ShutdownResult Shutdown(const NetPeerPtr& peer, std::span<const std::uint8_t> data, bool force);

  // Peer table.
  NetPeerPtr FirstPeer() const;
  void ForEachPeer(const std::function<void(const NetPeerPtr&)>& action) const;
  void GetPeers(std::vector<NetPeerPtr>& peers, ConnectionState state) const;
  NetPeerPtr GetPeerById(int id) const;
  int ConnectedPeersCount() const noexcept { return connected_count_.load(std::memory_order_acquire); }
  // Out-of-order and reassembly bytes held for all peers (bounded by
  // MaxReceiveBufferBytes; a peer that goes gives its share back).
  std::int64_t ReceiveBufferBytes() const noexcept {
    return receive_buffer_bytes_.load(std::memory_order_relaxed);
  }

  // Manual mode, on the owner's thread (one at a time, never from inside an
  // event these raise): every datagram waiting on the sockets, a bounded
  // number of batches per socket, through the receive threads' batch code;
  // the datagrams read. Then the logic threads' turn of each lane, when
  // asked for, due, or an ack let a peer send; the microseconds until the
  // next full pass is due.
  int ManualReceive();
  std::int64_t ManualUpdate();
  std::array<int, 2> Sockets() const noexcept { return {fd4_, fd6_}; }

  // Marks the manager running without sockets or threads, so that datagrams
  // can be fed in by hand (the fuzzing harness); Stop ends it as usual.
  void StartWithoutSockets();
  // One pass of every logic thread's work at the given time (all peers).
  void RunLogicOnce(ThreadContext& ctx, std::int64_t now);
  // Handles one datagram as the receive thread does (also the fuzzing entry).
  void ProcessDatagram(ThreadContext& ctx, const NetEndPoint& from, std::span<const std::uint8_t> datagram);
  // Writes the acks and window sends of the peers touched by a batch, sends
  // them and raises or queues the batch's events.
  void FinishBatch(ThreadContext& ctx);

  // Counted and simulated datagram output.
  void CountSent(std::uint64_t packets, std::uint64_t bytes) noexcept {
    if (settings.EnableStatistics) statistics.AddSent(packets, bytes);
  }
  bool SimulateLoss() noexcept;
  bool SimulateDuplicate() noexcept;
  bool SimulateDelay(const NetEndPoint& to, const std::uint8_t* bytes, int length);
  void OnSendError(const NetEndPoint& to, int error);
  // One datagram straight to the socket (control packets from application threads).
  void SendDirect(const NetEndPoint& to, const std::uint8_t* bytes, int length);
  int SocketFor(const NetEndPoint& to) const noexcept { return to.IsIPv6() ? fd6_ : fd4_; }
  // Datagrams taken by each IPv4 receive socket since Start (the first is
  // the one every logic thread sends by).
  std::vector<std::uint64_t> DatagramsBySocket() const;

  // For a manager started without sockets (tests, the fuzzer): a clock in
  // place of the steady clock, and a sink that takes every datagram sent.
  // Set both before the first peer exists.
  using DatagramSink = std::function<void(const NetEndPoint& to, std::span<const std::uint8_t> datagram)>;
  void UseClock(const std::atomic<std::int64_t>* clock) noexcept { clock_ = clock; }
  void SetSink(DatagramSink sink) { sink_ = std::move(sink); }
  std::int64_t Now() const noexcept { return clock_ ? clock_->load(std::memory_order_relaxed) : NowUs(); }
  // A datagram for a socket this manager does not have: to the sink, if any.
  void ToSink(const NetEndPoint& to, const std::uint8_t* bytes, int length) {
    if (sink_) sink_(to, std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(length)));
  }

 private:
  struct DelayedDatagram {
    std::int64_t due_us;
    NetEndPoint to;
    PacketPtr packet;
  };
  // What a handler of a connection-control packet leaves behind: End makes
  // the dispatcher forget the peer (its state is already Disconnected).
  enum class Verdict : std::uint8_t { Keep, End };
  using Handler = Verdict (ManagerCore::*)(ThreadContext&, const Inbound&);

  // One logic thread and its wake-up: it sends for the peers whose id falls
  // to it (LaneOf), and only it, so each peer's packets leave in order.
  // Lane 0 also expires connection requests and sends delayed datagrams.
  struct LogicLane {
    native::RankedMutex mutex{native::LockRank::kTransportLogic};  // never two lanes' at once
    native::RankedConditionVariable cv;
    std::atomic<bool> update_requested{false};  // set without the mutex, read under it
    // A packet was queued for one of its peers since TriggerUpdate last took
    // the mark: only such a lane is woken for a flush.
    std::atomic<bool> queued{false};
    std::vector<NetPeerPtr> ready;           // under the mutex
    std::atomic<bool> ready_waiting{false};  // ready has peers: watched without the lock
    std::thread thread;
    // Owned by whoever drives the lane (its thread, or the manual owner).
    std::int64_t next_full_us = 0;
    std::vector<NetPeerPtr> taken;
  };
  // The manual owner's scratch, made at the first manual Start.
  struct ManualState {
    explicit ManualState(ManagerCore& core) : ctx(core) {}
    ThreadContext ctx;
    ReceiveScratch scratch;
  };
  // Marks a manual call running on this thread for its scope; throws when
  // the manager is not in manual mode or a manual call is already running.
  class ManualCall;

  // ReceiveSockets.cpp
  struct ReceiveSocket {
    int fd = -1;
    std::atomic<std::uint64_t> datagrams{0};
  };
  int ReceiveThreadCount() const noexcept;
  // SO_REUSEPORT on an IPv4 socket before it binds, when there are several.
  void ShareReceivePort(int fd) const noexcept;
  // The same for the first, once a port given is found free; false when not.
  bool ClaimReceivePort(int fd, const NetEndPoint& address) const noexcept;
  // The first IPv4 socket (bound) and the others bound beside it to its
  // address; false (none left open but the first) when one cannot be.
  bool OpenSharedReceiveSockets(int first, const NetEndPoint& address,
                                const std::function<void(int)>& configure);
  void StartReceiveThreads();
  void WakeReceiveThreads() noexcept;
  void CloseSharedReceiveSockets() noexcept;
  void CountReceived(int fd, int datagrams) noexcept;

  // Host.cpp
  void ReceiveLoop(int fd);
  // One recvmmsg batch from fd (MSG_WAITFORONE blocks for its first
  // datagram, MSG_DONTWAIT does not), handled and finished; the datagrams read.
  int ReceiveBatch(ThreadContext& ctx, int fd, ReceiveScratch& scratch, int flags);
  void LogicLoop(std::size_t lane);
  // What a lane's thread does once awake: takes the lane's work under
  // lock (which it releases), then a full pass when asked or due, else the
  // short pass for the peers an ack let send. True when work asked for it.
  bool LaneTurn(ThreadContext& ctx, std::size_t lane, std::unique_lock<native::RankedMutex>& lock);
  // A full pass over the peers of one lane (every lane when lane is npos).
  void RunLane(ThreadContext& ctx, std::size_t lane, std::int64_t now);
  // The logic thread's short pass: only the peers an ack let send.
  void RunReady(ThreadContext& ctx, std::vector<NetPeerPtr>& peers, std::int64_t now);
  void ExpireRequests(std::int64_t now);
  std::size_t LaneOf(const NetPeer& peer) const noexcept;
  void MarkQueued(const NetPeer& peer) noexcept {
    lanes_[LaneOf(peer)]->queued.store(true, std::memory_order_release);
  }

  // PeerTable.cpp
  NetPeerPtr CreatePeer(const NetEndPoint& to);  // under the exclusive peer-list lock
  void RemovePeer(const NetPeerPtr& peer);
  // The one place a peer's state changes: keeps the connected count and
  // clears the protocol state of a peer that is gone. Under the peer's lock
  // (or before the peer is published).
  void SetState(PeerState& s, ConnectionState next);
  // Drops the peer's protocol state and gives its receive bytes back to the
  // manager's count. Under the peer's lock.
  void ClearPeer(PeerState& s);

  // Events.cpp
  void Emit(ThreadContext& ctx);
  void EmitOne(NetEvent&& event);
  void Dispatch(NetEvent& event);
  static void PushDisconnect(ThreadContext& ctx, const NetPeerPtr& peer, DisconnectReason reason,
                             PacketPtr data = {}, int data_offset = 0, int socket_error = 0);

  // SocketIo.cpp
  void SendDelayed(std::int64_t now);

  // Receive.cpp: the dispatcher and one handler per packet kind.
  // The packets of one datagram share the sender's lookup, its lock and the time.
  struct DatagramScope {
    NetPeerPtr peer;
    bool looked_up = false;
    std::unique_lock<native::RankedMutex> lock;  // the peer's, once a packet needed it
    std::int64_t now = 0;
    void Forget() {
      if (lock.owns_lock()) lock.unlock();
      lock = {};
      peer.reset();
      looked_up = false;
    }
  };
  void ProcessPacket(ThreadContext& ctx, const NetEndPoint& from, DatagramScope& scope,
                     std::span<const std::uint8_t> bytes);
  void OnConnectRequest(ThreadContext& ctx, const NetEndPoint& from, const NetPeerPtr& existing,
                        const PacketView& view);
  void OnStrayDisconnect(ThreadContext& ctx, const NetEndPoint& from, const PacketView& view);
  Verdict OnConnectAccept(ThreadContext& ctx, const Inbound& in);
  Verdict OnReject(ThreadContext& ctx, const Inbound& in);
  Verdict OnDisconnect(ThreadContext& ctx, const Inbound& in);
  Verdict OnShutdownOk(ThreadContext& ctx, const Inbound& in);
  Verdict OnUnreliable(ThreadContext& ctx, const Inbound& in);
  Verdict OnChanneled(ThreadContext& ctx, const Inbound& in);  // TakeChanneled, then RetryStalled
  Verdict OnAck(ThreadContext& ctx, const Inbound& in);
  Verdict OnAckRequest(ThreadContext& ctx, const Inbound& in);
  Verdict OnPing(ThreadContext& ctx, const Inbound& in);
  Verdict OnPong(ThreadContext& ctx, const Inbound& in);
  Verdict OnMtuCheck(ThreadContext& ctx, const Inbound& in);
  Verdict OnMtuOk(ThreadContext& ctx, const Inbound& in);
  struct Route {
    Handler handler = nullptr;
    bool connected_only = true;  // dropped unless the peer is Connected; refreshes its time-out
  };
  static const std::array<Route, kKindCount>& Routes();

  // Delivery.cpp
  // Charges bytes a peer makes us hold to the peer and to the manager; with
  // enforce, refuses (and charges nothing) when either bound would be passed.
  bool ChargeReceive(PeerState& s, std::int64_t bytes, bool enforce) noexcept;
  // Whether `bytes` more would fit the peer's and the manager's bounds now.
  bool HasReceiveRoom(const PeerState& s, std::int64_t bytes) const noexcept;
  void ReleaseReceive(PeerState& s, std::int64_t bytes) noexcept;
  void TakeChanneled(ThreadContext& ctx, const Inbound& in);
  // False when the packet cannot be taken yet (memory bound, no reassembly
  // slot); it is then not acknowledged. owned, when given, is taken only
  // when the packet is.
  bool Deliver(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch,
               const std::uint8_t* bytes, int length, bool enforce_cap, PacketPtr* owned = nullptr);
  bool DeliverFragment(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch,
                       const std::uint8_t* bytes, int length, bool enforce_cap);
  // Ordered: delivers the held packets that now follow the window start;
  // true when it delivered any.
  bool DrainEarly(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch);
  // After a reassembly slot freed: drains the channels stalled for one.
  void RetryStalled(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s);

  // Reliability.cpp
  struct SendPlan {
    int mtu = 0;
    bool fragment = false;
    int part_size = 0;
    int total = 1;
    std::int64_t footprint = 0;
  };
  void CheckSendArguments(int length, std::uint8_t channel, DeliveryMethod method) const;
  SendPlan PlanSend(int mtu, int length, DeliveryMethod method) const;
  // Takes the peer's lock and queues the peer's own packets over the shared body.
  void Queue(PeerState& s, const SendPlan& plan, SharedPacket body, std::uint8_t channel,
             DeliveryMethod method);
  // The same under the peer's lock, to a Connected peer; ch is the message's
  // channel (null for Unreliable).
  void QueueLocked(PeerState& s, const SendPlan& plan, PacketShares& body, Channel* ch,
                   DeliveryMethod method);
  // True when the send batch filled with data left to go: the caller
  // flushes outside the peer's lock and goes on with DrainPeer.
  bool UpdatePeer(ThreadContext& ctx, const NetPeerPtr& peer, std::int64_t now);
  void DrainPeer(ThreadContext& ctx, const NetPeerPtr& peer, std::int64_t now);
  Channel* GetChannel(PeerState& s, std::uint8_t channel_byte);
  void MarkFlush(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s);
  // The logic thread sends for this peer at once, without a pass over all.
  void MarkReady(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s);
  // Gives back the arrays of channels idle for a while.
  void ReleaseIdle(PeerState& s, std::int64_t now);
  // Acks go out with the next update, or after this batch once enough has come in.
  void AckLater(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch, bool now);
  // Under the peer's lock: without data the owed acks alone; with data the
  // unreliable queue, then per channel its owed ack and either its sequenced
  // queue or its due resends and the window fill. True when it stopped for
  // room (the caller sends the batch and calls again).
  bool WriteChannels(Sender& out, PeerState& s, std::int64_t now, bool data);
  // Its steps; those that return true stopped for room.
  void WritePendingAck(Sender& out, PeerState& s, Channel& ch);
  bool WriteUnreliableQueue(Sender& out, PeerState& s, std::int64_t now);
  bool WriteSequenced(Sender& out, PeerState& s, Channel& ch, std::int64_t now);
  bool WriteResends(Sender& out, PeerState& s, Channel& ch, std::int64_t now, std::int64_t rto);
  bool WriteNewReliable(Sender& out, PeerState& s, Channel& ch, std::int64_t now);
  void AddAckRequest(Sender& out, const PeerState& s, const Channel& ch);
  void WriteAck(Sender& out, PeerState& s, Channel& ch);
  void OnRttSample(PeerState& s, std::int64_t sample_us);
  std::int64_t ResendDelay(const PeerState& s) const noexcept;

  const std::atomic<std::int64_t>* clock_ = nullptr;
  DatagramSink sink_;
  std::atomic<bool> running_{false};
  int fd4_ = -1;
  int fd6_ = -1;
  int local_port_ = 0;
  std::vector<std::thread> receive_threads_;
  bool manual_ = false;  // started in manual mode; set by Start on the owner's thread
  std::unique_ptr<ManualState> manual_state_;
  std::atomic<std::thread::id> manual_thread_{};  // the thread inside a manual call, if any
  std::vector<std::unique_ptr<ReceiveSocket>>
      receive_sockets_;                            // IPv4, fd4_ first; set before the threads start
  std::vector<std::unique_ptr<LogicLane>> lanes_;  // made with the core, at least one

  mutable native::RankedSharedMutex peers_mutex_{native::LockRank::kTransportPeers};
  std::vector<NetPeerPtr> peer_table_;  // by id
  std::vector<NetPeerPtr> peer_list_;   // oldest first
  std::unordered_map<NetEndPoint, NetPeerPtr, NetEndPointHash> peers_by_address_;
  std::vector<int> free_ids_;
  std::atomic<int> connected_count_{0};
  std::atomic<std::int64_t> receive_buffer_bytes_{0};  // the sum of the peers' buffered_bytes

  native::RankedMutex requests_mutex_{native::LockRank::kTransportRequests};
  std::unordered_map<NetEndPoint, ConnectionRequestPtr, NetEndPointHash> requests_;

  native::RankedMutex events_mutex_{native::LockRank::kTransportEvents};
  std::vector<NetEvent> events_;
  std::vector<NetEvent> polling_;
  std::atomic<bool> polling_active_{false};

  native::RankedMutex delayed_mutex_{native::LockRank::kTransportDelayed};
  std::vector<DelayedDatagram> delayed_;

  native::RankedMutex connect_mutex_{native::LockRank::kTransportConnect};
  std::unordered_map<NetEndPoint, std::uint8_t, NetEndPointHash> connection_numbers_;
  std::int64_t last_connect_time_ = 0;
};

}  // namespace halvern::transport::detail
