#pragma once
// The engine behind NetManager: sockets, threads, the peer table and the
// per-peer protocol state. Lock order: the peer-list lock may be held while a
// peer's lock is taken, never the other way round.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "PacketPool.hpp"
#include "Protocol.hpp"
#include "halvern/transport/ConnectionRequest.hpp"
#include "halvern/transport/EventBasedNetListener.hpp"
#include "halvern/transport/NetManager.hpp"
#include "halvern/transport/NetPeer.hpp"
#include "halvern/transport/NetSettings.hpp"
#include "halvern/transport/NetStatistics.hpp"

namespace halvern::transport::detail {

inline std::int64_t NowUs() noexcept {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A growable ring that keeps its capacity (std::deque allocates as it cycles).
template <class T>
class Ring {
 public:
  bool Empty() const noexcept { return count_ == 0; }
  std::size_t Size() const noexcept { return count_; }
  void Push(T value) {
    if (count_ == items_.size()) Grow();
    items_[(head_ + count_) & (items_.size() - 1)] = std::move(value);
    ++count_;
  }
  T Pop() {
    T value = std::move(items_[head_]);
    head_ = (head_ + 1) & (items_.size() - 1);
    --count_;
    return value;
  }
  T& Front() { return items_[head_]; }
  void Clear() {
    while (!Empty()) Pop();
  }

 private:
  void Grow() {
    std::vector<T> next(items_.empty() ? 16 : items_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) next[i] = std::move(items_[(head_ + i) & (items_.size() - 1)]);
    items_ = std::move(next);
    head_ = 0;
  }
  std::vector<T> items_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

struct SentSlot {
  PacketPtr packet;
  std::int64_t sent_us = 0;
  std::int64_t first_sent_us = 0;
  bool resent = false;
};

struct Channel {
  std::uint8_t id = 0;  // channel number * 4 + method
  DeliveryMethod method = DeliveryMethod::ReliableOrdered;
  // Sending.
  Ring<PacketPtr> queue;  // waiting for the window (reliable) or the next flush
  std::uint16_t local_seq = 0;
  std::uint16_t local_window_start = 0;
  std::unique_ptr<SentSlot[]> slots;     // reliable only, kWindowSize
  std::int64_t next_resend_scan_us = 0;  // the in-flight packets are checked for time-outs from then
  // Receiving.
  std::uint16_t remote_window_start = 0;
  std::bitset<kWindowSize> received;   // by seq % window, within the window
  int received_count = 0;              // bits set in received
  std::unique_ptr<PacketPtr[]> early;  // ordered only: packets that came ahead of a gap
  bool has_last = false;               // sequenced methods: newest delivered
  std::uint16_t last_seq = 0;
  bool stalled = false;  // ordered: the next early packet waits for a reassembly slot
  bool ack_pending = false;
  int unacked = 0;  // packets taken since the last ack was written
};

struct Reassembly {
  bool active = false;
  std::uint8_t channel = 0;
  std::uint16_t id = 0;
  std::uint16_t total = 0;
  std::uint16_t received = 0;
  int bytes = 0;
  std::vector<PacketPtr> parts;
};

struct PeerState {
  std::mutex mutex;
  std::atomic<ConnectionState> state{ConnectionState::Outgoing};
  std::int64_t connect_time = 0;
  std::uint8_t connection_number = 0;
  std::atomic<int> mtu{kInitialMtu};
  int mtu_index = 0;
  int mtu_attempts = 0;
  std::int64_t mtu_last_probe_us = 0;
  bool mtu_done = false;
  // Round-trip estimate, microseconds.
  std::atomic<std::int64_t> srtt_us{50'000};
  std::int64_t rttvar_us = 25'000;
  bool has_rtt = false;
  std::atomic<std::int64_t> last_received_us{0};
  std::uint16_t ping_seq = 0;
  std::int64_t ping_sent_us = 0;
  std::int64_t last_ping_us = 0;
  // Connecting (client) and shutting down.
  int connect_attempts = 0;
  std::int64_t last_attempt_us = 0;
  std::int64_t shutdown_started_us = 0;
  PacketPtr control_packet;                        // the connect request or the disconnect packet to repeat
  std::vector<std::unique_ptr<Channel>> channels;  // ChannelsCount * 4, made on first use
  Ring<PacketPtr> unreliable;
  std::vector<Reassembly> reassemblies;
  bool reassembly_freed = false;              // a stalled ordered channel may go on
  std::int64_t buffered_bytes = 0;            // peer-driven receive memory
  std::atomic<std::int64_t> queued_bytes{0};  // delivered messages waiting for PollEvents
  std::int64_t send_queue_bytes = 0;          // reliable bytes queued or unacknowledged
  std::uint16_t next_fragment_id = 0;
  bool in_flush_list = false;
  std::atomic<int> unreachable_error{0};  // set by a failed send, handled by the logic thread

  void Clear();
};

struct NetEvent {
  enum class Type : std::uint8_t { Request, Connect, Disconnect, Receive };
  Type type = Type::Receive;
  NetPeerPtr peer;
  ConnectionRequestPtr request;
  PacketPtr packet;  // message or disconnect data
  // Or bytes in the receive buffer, valid until the batch's events are out.
  const std::uint8_t* raw = nullptr;
  int raw_size = 0;
  int offset = 0;
  std::uint8_t channel = 0;
  DeliveryMethod method = DeliveryMethod::Unreliable;
  DisconnectReason reason = DisconnectReason::ConnectionFailed;
  int socket_error = 0;
};

class ManagerCore;

// Datagrams on their way out of one socket, merged per peer and sent by sendmmsg.
class SendBatch {
 public:
  static constexpr int kMax = 64;
  explicit SendBatch(ManagerCore& core) : core_(core), items_(kMax) {}
  void SetSocket(int fd) noexcept { fd_ = fd; }
  void Begin(const NetEndPoint& to, int mtu) noexcept {
    to_ = &to;
    mtu_ = mtu;
    open_ = -1;
  }
  void Add(const std::uint8_t* bytes, int length, bool mergeable = true);
  void Flush();

 private:
  struct Item {
    std::array<std::uint8_t, kMaxDatagram + 8> buf;
    int len = 0;
    bool merged = false;
    NetEndPoint to;
  };
  ManagerCore& core_;
  int fd_ = -1;
  std::vector<Item> items_;
  int count_ = 0;
  int open_ = -1;  // the datagram that can take more packets for the current peer
  const NetEndPoint* to_ = nullptr;
  int mtu_ = kInitialMtu;
  std::array<mmsghdr, kMax * 2> msgs_{};
  std::array<iovec, kMax * 2> iovs_{};
};

// Both sockets' batches; Begin picks the one of the peer's address family.
class Sender {
 public:
  explicit Sender(ManagerCore& core) : v4_(core), v6_(core) {}
  void SetSockets(int fd4, int fd6) noexcept {
    v4_.SetSocket(fd4);
    v6_.SetSocket(fd6);
  }
  void Begin(const NetEndPoint& to, int mtu) noexcept {
    current_ = to.IsIPv6() ? &v6_ : &v4_;
    current_->Begin(to, mtu);
  }
  void Add(const std::uint8_t* bytes, int length, bool mergeable = true) {
    current_->Add(bytes, length, mergeable);
  }
  void Flush() {
    v4_.Flush();
    v6_.Flush();
  }

 private:
  SendBatch v4_;
  SendBatch v6_;
  SendBatch* current_ = &v4_;
};

// Per-thread scratch of a library thread.
struct ThreadContext {
  explicit ThreadContext(ManagerCore& core) : sender(core) {}
  Sender sender;
  std::vector<NetEvent> events;
  std::vector<NetPeerPtr> peers;        // snapshot of the peer list (logic thread)
  std::vector<NetPeerPtr> flush_peers;  // peers with acks to write after a batch
  bool wake_logic = false;              // acks opened a window or found losses
  struct Removal {
    NetPeerPtr peer;
    bool raise;
    DisconnectReason reason;
    int socket_error;
  };
  std::vector<Removal> removals;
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

  bool Start(std::string_view ipv4, std::string_view ipv6, int port);
  void Stop(bool send_disconnects);
  bool IsRunning() const noexcept { return running_.load(std::memory_order_acquire); }
  int LocalPort() const noexcept { return local_port_; }
  void TriggerUpdate() noexcept;
  void PollEvents(int max_events);

  NetPeerPtr Connect(const NetEndPoint& target, std::span<const std::uint8_t> data);
  NetPeerPtr Accept(ConnectionRequest& request);
  void Reject(ConnectionRequest& request, std::span<const std::uint8_t> data);
  void Send(NetPeer& peer, const std::uint8_t* data, int length, std::uint8_t channel, DeliveryMethod method);
  ShutdownResult Shutdown(const NetPeerPtr& peer, std::span<const std::uint8_t> data, bool force);

  // Peer table.
  NetPeerPtr FirstPeer() const;
  void ForEachPeer(const std::function<void(const NetPeerPtr&)>& action) const;
  void GetPeers(std::vector<NetPeerPtr>& peers, ConnectionState state) const;
  NetPeerPtr GetPeerById(int id) const;
  int ConnectedPeersCount() const noexcept { return connected_count_.load(std::memory_order_acquire); }

  // Marks the manager running without sockets or threads, so that datagrams
  // can be fed in by hand (the fuzzing harness); Stop ends it as usual.
  void StartWithoutSockets();
  // One pass of the logic thread's work at the given time.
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

 private:
  struct DelayedDatagram {
    std::int64_t due_us;
    NetEndPoint to;
    PacketPtr packet;
  };

  void ReceiveLoop(int fd);
  void LogicLoop();
  void UpdatePeer(ThreadContext& ctx, const NetPeerPtr& peer, std::int64_t now);
  void SendDelayed(std::int64_t now);
  void ExpireRequests(std::int64_t now);

  void ProcessPacket(ThreadContext& ctx, const NetEndPoint& from, NetPeerPtr& peer, bool& looked_up,
                     std::span<const std::uint8_t> bytes);
  void OnConnectRequest(ThreadContext& ctx, const NetEndPoint& from, const NetPeerPtr& existing,
                        const PacketView& view);
  void OnChanneled(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, const PacketView& view);
  void OnAck(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, const PacketView& view);
  // False when the packet cannot be taken yet (memory bound); it is then not acknowledged.
  // owned, when given, is taken only when the packet is.
  bool Deliver(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch,
               const std::uint8_t* bytes, int length, bool enforce_cap, PacketPtr* owned = nullptr);
  // Ordered: delivers the held packets that now follow the window start;
  // true when it delivered any.
  bool DrainEarly(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch);
  // After a reassembly slot freed: drains the channels stalled for one.
  void RetryStalled(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s);
  bool DeliverFragment(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch,
                       const std::uint8_t* bytes, int length, bool enforce_cap);
  Channel* GetChannel(PeerState& s, std::uint8_t channel_byte);
  void MarkFlush(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s);
  // Acks go out with the next update, or after this batch once enough has come in.
  void AckLater(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch, bool now);
  // Under the peer's lock: pending acks, and with data the queued packets,
  // the window fill and the resends that are due.
  void WriteChannels(Sender& out, PeerState& s, std::int64_t now, bool data);
  void WriteAck(Sender& out, PeerState& s, Channel& ch);
  void OnRttSample(PeerState& s, std::int64_t sample_us);
  std::int64_t ResendDelay(const PeerState& s) const noexcept;

  NetPeerPtr CreatePeer(const NetEndPoint& to);  // under the exclusive peer-list lock
  void RemovePeer(const NetPeerPtr& peer);
  void Emit(ThreadContext& ctx);
  void EmitOne(NetEvent&& event);
  void Dispatch(NetEvent& event);

  std::atomic<bool> running_{false};
  int fd4_ = -1;
  int fd6_ = -1;
  int local_port_ = 0;
  std::vector<std::thread> receive_threads_;
  std::thread logic_thread_;
  std::mutex logic_mutex_;
  std::condition_variable logic_cv_;
  bool update_requested_ = false;

  mutable std::shared_mutex peers_mutex_;
  std::vector<NetPeerPtr> peer_table_;  // by id
  std::vector<NetPeerPtr> peer_list_;   // oldest first
  std::unordered_map<NetEndPoint, NetPeerPtr, NetEndPointHash> peers_by_address_;
  std::vector<int> free_ids_;
  std::atomic<int> connected_count_{0};

  std::mutex requests_mutex_;
  std::unordered_map<NetEndPoint, ConnectionRequestPtr, NetEndPointHash> requests_;

  std::mutex events_mutex_;
  std::vector<NetEvent> events_;
  std::vector<NetEvent> polling_;
  std::atomic<bool> polling_active_{false};

  std::mutex delayed_mutex_;
  std::vector<DelayedDatagram> delayed_;

  std::mutex connect_mutex_;
  std::unordered_map<NetEndPoint, std::uint8_t, NetEndPointHash> connection_numbers_;
  std::int64_t last_connect_time_ = 0;
};

}  // namespace halvern::transport::detail
