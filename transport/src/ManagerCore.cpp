/*
 * Runs a UDP transport: receive threads take datagrams in, one logic thread sends and keeps time,
 * and application calls change or queue state between them. A datagram passes through
 * ProcessDatagram and ProcessPacket into its channel; the events and acks it causes gather in the
 * thread's context until FinishBatch sends and emits them. Send queues packets, and the logic pass
 * numbers, sends and resends them and drops dead peers. peers_mutex_ guards the peer tables and
 * the mutex in a peer's state guards its channels. RemovePeer takes both in turn, so it is called
 * with neither held.
 */
#include "ManagerCore.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "HandlerErrors.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::transport::detail {
namespace {

// Reassembly slots one peer may hold. With all of them in use, DeliverFragment refuses fragments
// that would open another message.
constexpr int kMaxReassemblies = 128;
constexpr int kReassemblyOverhead = 256;  // bytes charged per open reassembly
// Unanswered probes of one size before discovery stops at the MTU reached so far. An accepted
// MtuOk sets the count back to zero for the next size.
constexpr int kMtuProbeAttempts = 5;
constexpr std::int64_t kMtuProbeIntervalUs = 100'000;
// Pause between repeats of the disconnect packet while a peer in ShutdownRequested has not
// confirmed.
constexpr std::int64_t kShutdownResendUs = 200'000;
// Packets a channel takes before its deferred ack is sent with the receive batch. Below this the
// ack waits for the next logic pass, unless AckLater is told to send it now.
constexpr int kImmediateAckCount = 128;

// Xorshift generator with one state per thread, so that the simulation draws need no lock. The
// random device is read when a thread draws for the first time.
std::uint64_t NextRandom() noexcept {
  thread_local std::uint64_t state = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
  }();
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}
// With percent 30 the draws 0 to 29 out of 100 hit. Zero or less never hits, and 100 or more hits
// on every draw.
bool Roll(int percent) noexcept { return percent > 0 && static_cast<int>(NextRandom() % 100) < percent; }

void NameThread(const char* name) noexcept { pthread_setname_np(pthread_self(), name); }

}  // namespace

// ---------------------------------------------------------------- SendBatch

void SendBatch::Add(const std::uint8_t* bytes, int length, bool mergeable) {
  // An empty packet, one above the datagram limit and one added before a target is set are
  // ignored.
  if (length <= 0 || length > kMaxDatagram || to_ == nullptr) return;
  bool merge = mergeable && core_.settings.MergeEnabled;
  if (merge && open_ >= 0) {
    Item& it = items_[static_cast<std::size_t>(open_)];
    // The first packet of a datagram is stored bare and turned into a merged one when a second
    // fits: one header byte plus two length bytes per part. With 100 bytes stored and 50 to add, 3
    // + 100 + 2 + 50 = 155 must fit the MTU. The move makes the length 103, the new part's length
    // goes to offset 103 and its bytes to 105. The test below then sees the same 155, so a merged
    // datagram with a single part is not left behind.
    if (!it.merged && 3 + it.len + 2 + length <= mtu_) {
      std::memmove(it.buf.data() + 3, it.buf.data(), static_cast<std::size_t>(it.len));
      it.buf[0] = MakeHeader(PacketKind::Merged, 0);
      Store<std::uint16_t>(it.buf.data() + 1, static_cast<std::uint16_t>(it.len));
      it.len += 3;
      it.merged = true;
    }
    if (it.merged && it.len + 2 + length <= mtu_) {
      Store<std::uint16_t>(it.buf.data() + it.len, static_cast<std::uint16_t>(length));
      std::memcpy(it.buf.data() + it.len + 2, bytes, static_cast<std::size_t>(length));
      it.len += 2 + length;
      return;
    }
  }
  // Reached when the packet does not merge. Flush sets count_ back to zero, so the slot has to be
  // chosen after it.
  if (count_ == kMax) Flush();
  Item& it = items_[static_cast<std::size_t>(count_)];
  std::memcpy(it.buf.data(), bytes, static_cast<std::size_t>(length));
  it.len = length;
  it.merged = false;
  it.to = *to_;
  // A packet that must not merge also closes the datagram before it, so later small packets start
  // a new one behind it and the order of adding is kept.
  open_ = merge ? count_ : -1;
  ++count_;
}

// Sends the collected datagrams with as few system calls as it can and empties the batch.
// Simulated loss, delay and duplication are decided per datagram, so the parts of a merged one
// share their fate.
void SendBatch::Flush() {
  if (count_ == 0) return;
  // Maps each message back to its item, since skipped and doubled datagrams shift the indices.
  // Twice kMax is enough because an item yields at most two messages.
  std::array<int, kMax * 2> owner{};
  int m = 0;
  for (int i = 0; i < count_; ++i) {
    Item& it = items_[static_cast<std::size_t>(i)];
    if (core_.SimulateLoss()) continue;
    // True means the datagram was taken over by the delay queue, which made its own copy.
    if (core_.SimulateDelay(it.to, it.buf.data(), it.len)) continue;
    int copies = core_.SimulateDuplicate() ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      iovs_[m] = iovec{it.buf.data(), static_cast<std::size_t>(it.len)};
      msgs_[m] = mmsghdr{};
      msgs_[m].msg_hdr.msg_name = const_cast<sockaddr*>(it.to.SockAddr());
      msgs_[m].msg_hdr.msg_namelen = it.to.SockAddrLength();
      msgs_[m].msg_hdr.msg_iov = &iovs_[m];
      msgs_[m].msg_hdr.msg_iovlen = 1;
      owner[m] = i;
      ++m;
    }
  }
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  int pos = 0;
  while (pos < m && fd_ >= 0) {
    // sendmmsg reports an error when the first message it was given fails; otherwise it returns
    // how many were sent. If 3 of 5 go out, pos moves by 3 and the next call meets the failing one
    // first.
    int r = sendmmsg(fd_, &msgs_[pos], static_cast<unsigned>(m - pos), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // The failing datagram is stepped over, so that one bad target does not hold back the rest
      // of the batch.
      core_.OnSendError(items_[static_cast<std::size_t>(owner[pos])].to, errno);
      ++pos;
      continue;
    }
    for (int j = pos; j < pos + r; ++j) {
      ++packets;
      bytes += iovs_[j].iov_len;
    }
    pos += r;
  }
  core_.CountSent(packets, bytes);
  // The batch is emptied whether or not its datagrams could be sent; reliable packets come again
  // from their slots.
  count_ = 0;
  open_ = -1;
}

// ---------------------------------------------------------------- PeerState

void PeerState::Clear() {
  // The slots are emptied but the vector keeps its size, so GetChannel can make a channel anew.
  // The caller holds the state's mutex. queued_bytes stays as it is, because events still waiting
  // in the queue subtract their size when they are dispatched.
  for (auto& ch : channels) ch.reset();
  unreliable.Clear();
  reassemblies.clear();
  reassembly_freed = false;
  control_packet.reset();
  buffered_bytes = 0;
  send_queue_bytes = 0;
}

// ---------------------------------------------------------------- ManagerCore

ManagerCore::ManagerCore(NetManager& owner_manager, EventBasedNetListener& event_listener, NetSettings s)
    : owner(owner_manager), listener(event_listener), settings(s) {}

// After an earlier Stop this returns at the running flag; otherwise connected peers are still told
// that the connection ends.
ManagerCore::~ManagerCore() { Stop(true); }

// Checks the arguments, opens and binds the sockets, and starts the threads last. Bad arguments
// throw, while a core that is already running or an IPv4 socket that cannot be opened or bound
// gives false.
bool ManagerCore::Start(std::string_view ipv4, std::string_view ipv6, int port) {
  if (port < 0 || port > 65535) throw ArgumentOutOfRangeException("port");
  if (IsRunning()) return false;
  auto a4 = NetEndPoint::Parse(ipv4, port);
  if (!a4 || a4->IsIPv6())
    throw ArgumentException("Not an IPv4 address: " + std::string(ipv4), "addressIPv4");
  auto a6 = NetEndPoint::Parse(ipv6, port);
  if (!a6 || !a6->IsIPv6())
    throw ArgumentException("Not an IPv6 address: " + std::string(ipv6), "addressIPv6");
  // The channel byte on the wire holds channel * 4 + method, so channel 63 with method 3 gives
  // 255, the largest value a byte takes.
  if (settings.ChannelsCount < 1 || settings.ChannelsCount > 64) {
    throw ArgumentOutOfRangeException("ChannelsCount", "Channels count must be between 1 and 64");
  }

  auto configure = [this](int fd) {
    int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    timeval timeout{0, 200'000};  // the receive thread looks at the running flag this often
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  };
  // Address reuse is switched on after binding, so that a port another
  // socket already holds still makes Start fail.
  auto reuse = [this](int fd) {
    if (!settings.ReuseAddress) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  };

  int fd4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd4 < 0) return false;
  configure(fd4);
  int pmtu = IP_PMTUDISC_PROBE;  // MTU probes must not be fragmented
  setsockopt(fd4, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
  if (bind(fd4, a4->SockAddr(), a4->SockAddrLength()) != 0) {
    close(fd4);
    return false;
  }
  reuse(fd4);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  // Port 0 lets the system choose one, so the real port is read back and used for the IPv6 socket
  // too.
  getsockname(fd4, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  int local_port = NetEndPoint(reinterpret_cast<sockaddr*>(&bound), bound_len).Port();

  int fd6 = -1;
  if (settings.IPv6Enabled) {
    fd6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd6 >= 0) {
      configure(fd6);
      int one = 1;
      // Keeps the IPv6 socket from claiming IPv4 traffic as well, which would clash with the IPv4
      // socket on the same port.
      setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
      int pmtu6 = IPV6_PMTUDISC_PROBE;
      setsockopt(fd6, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu6, sizeof(pmtu6));
      auto bind6 = *NetEndPoint::Parse(ipv6, local_port);
      if (bind(fd6, bind6.SockAddr(), bind6.SockAddrLength()) != 0) {
        // Saved before close, which may change errno.
        int err = errno;
        close(fd6);
        fd6 = -1;
        // A machine without IPv6 runs on IPv4 alone; a taken port is a failure.
        if (err == EADDRINUSE && port != 0) {
          // The IPv4 socket is already bound at this point and would leak without this close.
          close(fd4);
          return false;
        }
      } else {
        reuse(fd6);
      }
    }
  }
  fd4_ = fd4;
  fd6_ = fd6;
  local_port_ = local_port;
  // Stop leaves the flag set; cleared here, the first logic pass waits its normal period.
  update_requested_ = false;
  // Set before the threads start, because their loops end as soon as they see the flag down. The
  // descriptors are stored earlier for the same reason: the threads read them.
  running_.store(true, std::memory_order_release);
  logic_thread_ = std::thread([this] { LogicLoop(); });
  receive_threads_.emplace_back([this] { ReceiveLoop(fd4_); });
  if (fd6_ >= 0) receive_threads_.emplace_back([this] { ReceiveLoop(fd6_); });
  return true;
}

// Ends the threads first and then clears state that nothing else is working on. Stopping raises no
// disconnect events, and events not yet polled are discarded.
void ManagerCore::Stop(bool send_disconnects) {
  auto self = std::this_thread::get_id();
  // A thread that joined itself would wait forever, so a call from a handler on a library thread
  // is refused before anything changes.
  if (logic_thread_.joinable() && logic_thread_.get_id() == self) {
    throw InvalidOperationException("Stop cannot be called from the transport's own threads");
  }
  for (auto& t : receive_threads_) {
    if (t.get_id() == self)
      throw InvalidOperationException("Stop cannot be called from the transport's own threads");
  }
  // The one caller that finds the flag up does the work; a second call returns here.
  if (!running_.exchange(false, std::memory_order_acq_rel)) return;
  if (fd4_ >= 0) shutdown(fd4_, SHUT_RD);
  if (fd6_ >= 0) shutdown(fd6_, SHUT_RD);
  {
    // Setting the flag under the mutex closes the gap between the logic thread's test of its
    // condition and its sleep; a notify falling in that gap would be lost.
    std::lock_guard lock(logic_mutex_);
    update_requested_ = true;
  }
  logic_cv_.notify_all();
  if (logic_thread_.joinable()) logic_thread_.join();
  for (auto& t : receive_threads_) t.join();
  receive_threads_.clear();

  std::vector<NetPeerPtr> peers;
  {
    std::unique_lock lock(peers_mutex_);
    // Taken out of the tables first, so that peers_mutex_ is free during the sends below: a failed
    // send looks the peer up under that mutex.
    peers.swap(peer_list_);
    peer_table_.clear();
    peers_by_address_.clear();
    free_ids_.clear();
  }
  for (auto& peer : peers) {
    PeerState& s = *peer->state_;
    std::lock_guard lock(s.mutex);
    auto st = s.state.load();
    if (send_disconnects && (st == ConnectionState::Connected || st == ConnectionState::ShutdownRequested)) {
      std::uint8_t packet[kDisconnectHeaderSize];
      packet[0] = MakeHeader(PacketKind::Disconnect, s.connection_number);
      Store<std::int64_t>(packet + 1, s.connect_time);
      SendDirect(peer->EndPoint(), packet, kDisconnectHeaderSize);
    }
    s.state = ConnectionState::Disconnected;
    s.Clear();
  }
  connected_count_ = 0;
  {
    std::lock_guard lock(requests_mutex_);
    // Marks requests the application may still hold as answered, so a late Accept gives null and a
    // late Reject does nothing.
    for (auto& [_, r] : requests_) r->TryAnswer();
    requests_.clear();
  }
  {
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }
  {
    std::lock_guard lock(delayed_mutex_);
    delayed_.clear();
  }
  // Closed after the disconnect packets above have gone out through these sockets.
  if (fd4_ >= 0) close(fd4_);
  if (fd6_ >= 0) close(fd6_);
  fd4_ = fd6_ = -1;
  local_port_ = 0;
}

// Asks for a logic pass now instead of at the end of the period. Calls made before the thread
// wakes fall together into one pass, since the flag does not count them.
void ManagerCore::TriggerUpdate() noexcept {
  {
    std::lock_guard lock(logic_mutex_);
    update_requested_ = true;
  }
  logic_cv_.notify_one();
}

// ---------------------------------------------------------------- events

void ManagerCore::Dispatch(NetEvent& ev) {
  try {
    switch (ev.type) {
      case NetEvent::Type::Request:
        listener.ConnectionRequestEvent.Raise(ev.request);
        break;
      case NetEvent::Type::Connect:
        listener.PeerConnectedEvent.Raise(ev.peer);
        break;
      case NetEvent::Type::Disconnect: {
        DisconnectInfo info;
        info.Reason = ev.reason;
        info.SocketErrorCode = ev.socket_error;
        if (ev.packet) info.AdditionalData.SetSource(ev.packet->Bytes(), ev.offset, ev.packet->size);
        listener.PeerDisconnectedEvent.Raise(ev.peer, info);
        break;
      }
      case NetEvent::Type::Receive: {
        // Undoes the addition made when the message was accepted, which makes room under the
        // peer's receive limit. The packet is set in queued mode because Emit replaces raw bytes
        // with a copy.
        if (!settings.UnsyncedEvents) ev.peer->state_->queued_bytes.fetch_sub(ev.packet->size);
        NetPacketReader reader = ev.packet ? NetPacketReader(ev.packet->Bytes(), ev.offset, ev.packet->size)
                                           : NetPacketReader(ev.raw, ev.offset, ev.raw_size);
        listener.NetworkReceiveEvent.Raise(ev.peer, reader, ev.channel, ev.method);
        break;
      }
    }
  } catch (const std::exception& e) {
    ReportHandlerError(&e);
  } catch (...) {
    ReportHandlerError(nullptr);
  }
  // Frees the packet and the references at once; in a long polled batch they would otherwise last
  // until the whole batch is cleared.
  ev.packet.reset();
  ev.raw = nullptr;
  ev.peer.reset();
  ev.request.reset();
}

// Passes on a thread's gathered events in order. Callers hold no peer lock at this point, so an
// unsynced handler can call back into the core.
void ManagerCore::Emit(ThreadContext& ctx) {
  if (ctx.events.empty()) return;
  if (settings.UnsyncedEvents) {
    for (auto& ev : ctx.events) Dispatch(ev);
  } else {
    for (auto& ev : ctx.events) {
      if (ev.raw) {  // the receive buffer is about to be reused
        // A copy per raw event is the price of queueing; unsynced handlers read straight from the
        // receive buffer.
        ev.packet = pool.Copy(ev.raw, ev.raw_size);
        ev.raw = nullptr;
      }
    }
    std::lock_guard lock(events_mutex_);
    for (auto& ev : ctx.events) events_.push_back(std::move(ev));
  }
  ctx.events.clear();
}

// For calls that have a single event and no thread context. It leaves raw bytes uncopied, so an
// event passed here must not carry them.
void ManagerCore::EmitOne(NetEvent&& ev) {
  if (settings.UnsyncedEvents) {
    Dispatch(ev);
  } else {
    std::lock_guard lock(events_mutex_);
    events_.push_back(std::move(ev));
  }
}

// Moves a batch out under the lock and dispatches it without, so receive threads can go on
// queueing while handlers run.
void ManagerCore::PollEvents(int max_events) {
  if (settings.UnsyncedEvents) return;
  // A handler that polls again, or a second thread polling at once, gets
  // nothing: the batch being dispatched is still in use.
  if (polling_active_.exchange(true, std::memory_order_acquire)) return;
  // Lowers the flag on each way out, including the early return on an empty queue; left up, it
  // would turn later polls away.
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false, std::memory_order_release); }
  } reset{polling_active_};
  {
    std::lock_guard lock(events_mutex_);
    if (events_.empty()) return;
    // Zero or a negative number means no limit. With 10 events and a limit of 4, the first four
    // move to polling_ and six stay in order.
    if (max_events <= 0 || static_cast<std::size_t>(max_events) >= events_.size()) {
      polling_.swap(events_);
    } else {
      auto end = events_.begin() + max_events;
      std::move(events_.begin(), end, std::back_inserter(polling_));
      events_.erase(events_.begin(), end);
    }
  }
  for (auto& ev : polling_) Dispatch(ev);
  polling_.clear();
}

// ---------------------------------------------------------------- peers

NetPeerPtr ManagerCore::CreatePeer(const NetEndPoint& to) {
  int id;
  // Freed ids are used again before the table grows, which keeps ids small. With ids 0 to 2 handed
  // out and 1 freed, the next peer gets 1 and the one after it 3.
  if (free_ids_.empty()) {
    id = static_cast<int>(peer_table_.size());
    peer_table_.emplace_back();
  } else {
    id = free_ids_.back();
    free_ids_.pop_back();
  }
  NetPeerPtr peer(new NetPeer(shared_from_this(), id, to));
  // Four slots per channel number, one for each method that uses sequence numbers; the channels
  // themselves are made on first use.
  peer->state_->channels.resize(static_cast<std::size_t>(settings.ChannelsCount) * 4);
  // The time-out counts from this moment. Left at zero, an accepted peer would look long silent on
  // its first logic pass.
  peer->state_->last_received_us = NowUs();
  peer_table_[static_cast<std::size_t>(id)] = peer;
  peer_list_.push_back(peer);
  peers_by_address_[to] = peer;
  return peer;
}

// Takes a peer out of the tables and clears its state. It can run twice for one peer, for example
// when a new connect request arrives between UpdatePeer noting a removal and the logic thread
// carrying it out; the comparisons below make the second run harmless.
void ManagerCore::RemovePeer(const NetPeerPtr& peer) {
  {
    std::unique_lock lock(peers_mutex_);
    auto it = peers_by_address_.find(peer->EndPoint());
    // The address may belong to a newer peer by now, whose entry has to stay.
    if (it != peers_by_address_.end() && it->second == peer) peers_by_address_.erase(it);
    auto id = static_cast<std::size_t>(peer->Id());
    // Without this test a second removal would free the id twice, and two peers could end up
    // sharing it.
    if (id < peer_table_.size() && peer_table_[id] == peer) {
      peer_table_[id].reset();
      free_ids_.push_back(peer->Id());
    }
    auto pos = std::find(peer_list_.begin(), peer_list_.end(), peer);
    if (pos != peer_list_.end()) peer_list_.erase(pos);
  }
  PeerState& s = *peer->state_;
  std::lock_guard lock(s.mutex);
  s.state = ConnectionState::Disconnected;
  s.Clear();
}

NetPeerPtr ManagerCore::FirstPeer() const {
  std::shared_lock lock(peers_mutex_);
  return peer_list_.empty() ? nullptr : peer_list_.front();
}

// The action runs with peers_mutex_ held shared. It must not connect, accept or remove a peer,
// since those need the same mutex exclusively.
void ManagerCore::ForEachPeer(const std::function<void(const NetPeerPtr&)>& action) const {
  std::shared_lock lock(peers_mutex_);
  for (const auto& p : peer_list_) action(p);
}

// Fills the caller's vector with peers whose state matches one of the bits in state. The shared
// pointers keep the peers alive after the lock is gone.
void ManagerCore::GetPeers(std::vector<NetPeerPtr>& peers, ConnectionState state) const {
  peers.clear();
  std::shared_lock lock(peers_mutex_);
  for (const auto& p : peer_list_) {
    if (HasAny(state, p->State())) peers.push_back(p);
  }
}

// Gives null for an id outside the table and for one whose peer was removed.
NetPeerPtr ManagerCore::GetPeerById(int id) const {
  std::shared_lock lock(peers_mutex_);
  if (id < 0 || static_cast<std::size_t>(id) >= peer_table_.size()) return nullptr;
  return peer_table_[static_cast<std::size_t>(id)];
}

// ---------------------------------------------------------------- application calls

NetPeerPtr ManagerCore::Connect(const NetEndPoint& target, std::span<const std::uint8_t> data) {
  // Creates an outgoing peer and sends its first request; the logic thread repeats the request
  // until an answer comes or the attempts run out. The result is a peer still connecting, and
  // success is reported by a Connect event.
  if (!IsRunning()) throw InvalidOperationException("Client is not running");
  // The request must fit one datagram of the initial MTU, since no larger size is known to pass
  // yet.
  if (data.size() > static_cast<std::size_t>(kInitialMtu - kConnectRequestHeaderSize)) {
    throw ArgumentException(
        "Connection data exceeds " + std::to_string(kInitialMtu - kConnectRequestHeaderSize) + " bytes",
        "connectionData");
  }
  if (SocketFor(target) < 0)
    throw InvalidOperationException("No socket for the address family of " + target.ToString());
  std::uint8_t number;
  std::int64_t connect_time;
  {
    std::lock_guard lock(connect_mutex_);
    auto& next = connection_numbers_[target];
    number = next;
    // Runs 0, 1, 2, 3 and back to 0 for each target. Packets carry the number, which lets
    // ProcessPacket drop stragglers of an earlier connection.
    next = static_cast<std::uint8_t>((next + 1) & 3);
    auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // Makes connect times strictly increasing even if the wall clock steps back: after 1000, a
    // clock reading of 990 gives 1001. The other side tells a repeated request from a new
    // connection by this value.
    connect_time = std::max(last_connect_time_ + 1, wall);
    last_connect_time_ = connect_time;
  }
  const int size = kConnectRequestHeaderSize + static_cast<int>(data.size());
  std::uint8_t first[kInitialMtu];
  NetPeerPtr peer;
  {
    std::unique_lock lock(peers_mutex_);
    auto it = peers_by_address_.find(target);
    // A peer already known at this address is returned in whatever state it is; the number drawn
    // above then goes unused.
    if (it != peers_by_address_.end()) return it->second;
    peer = CreatePeer(target);
    // The peer is complete before the lock publishes it: the logic thread
    // fails an outgoing peer that has no request packet to repeat.
    PeerState& s = *peer->state_;
    std::lock_guard state_lock(s.mutex);
    s.state = ConnectionState::Outgoing;
    s.connect_time = connect_time;
    s.connection_number = number;
    s.control_packet = pool.Get(size);
    std::uint8_t* b = s.control_packet->Bytes();
    b[0] = MakeHeader(PacketKind::ConnectRequest, number);
    Store<std::uint32_t>(b + 1, kProtocolId);
    Store<std::int64_t>(b + 5, connect_time);
    if (!data.empty()) std::memcpy(b + kConnectRequestHeaderSize, data.data(), data.size());
    // The send at the end of this method counts as the first attempt.
    s.connect_attempts = 1;
    s.last_attempt_us = NowUs();
    // Copied while locked, because an answer or a shutdown on another thread may release
    // control_packet once the locks are gone.
    std::memcpy(first, b, static_cast<std::size_t>(size));
  }
  // Sent without locks, as a send error looks the peer up under peers_mutex_.
  SendDirect(target, first, size);
  return peer;
}

// Answers a request with a connected peer. Null comes back if the request was answered before, if
// the core has stopped or if the address already has a peer.
NetPeerPtr ManagerCore::Accept(ConnectionRequest& request) {
  // The first of Accept, Reject, expiry and Stop to get through here settles the request.
  if (!request.TryAnswer()) return nullptr;
  {
    std::lock_guard lock(requests_mutex_);
    auto it = requests_.find(request.remote_);
    // A newer request from the same address may have replaced this one and must stay pending.
    if (it != requests_.end() && it->second.get() == &request) requests_.erase(it);
  }
  if (!IsRunning()) return nullptr;
  NetPeerPtr peer;
  {
    std::unique_lock lock(peers_mutex_);
    if (peers_by_address_.count(request.remote_)) return nullptr;
    peer = CreatePeer(request.remote_);
    // Set without the state's mutex: the peer cannot be found by others until peers_mutex_ is
    // released.
    PeerState& s = *peer->state_;
    s.state = ConnectionState::Connected;
    s.connect_time = request.connect_time_;
    s.connection_number = request.connection_number_;
    if (settings.MtuOverride > 0) s.mtu = std::clamp(settings.MtuOverride, kInitialMtu, kMaxMtu);
  }
  connected_count_.fetch_add(1, std::memory_order_acq_rel);
  std::uint8_t packet[kConnectAcceptSize];
  packet[0] = MakeHeader(PacketKind::ConnectAccept, request.connection_number_);
  // Echoes the requester's connect time, by which it matches the answer to its current attempt. If
  // this packet is lost, the repeated request makes OnConnectRequest send it again.
  Store<std::int64_t>(packet + 1, request.connect_time_);
  Store<std::int32_t>(packet + 9, peer->Id());
  SendDirect(request.remote_, packet, kConnectAcceptSize);
  NetEvent ev;
  ev.type = NetEvent::Type::Connect;
  ev.peer = peer;
  EmitOne(std::move(ev));
  return peer;
}

void ManagerCore::Reject(ConnectionRequest& request, std::span<const std::uint8_t> data) {
  // Tested before the request is marked as answered, so that a call with too much data leaves it
  // open for another try.
  if (data.size() > static_cast<std::size_t>(kInitialMtu - kDisconnectHeaderSize)) {
    throw ArgumentException(
        "Reject data exceeds " + std::to_string(kInitialMtu - kDisconnectHeaderSize) + " bytes",
        "rejectData");
  }
  if (!request.TryAnswer()) return;
  {
    std::lock_guard lock(requests_mutex_);
    auto it = requests_.find(request.remote_);
    if (it != requests_.end() && it->second.get() == &request) requests_.erase(it);
  }
  if (!IsRunning()) return;
  std::array<std::uint8_t, kInitialMtu> packet;
  packet[0] = MakeHeader(PacketKind::Reject, request.connection_number_);
  Store<std::int64_t>(packet.data() + 1, request.connect_time_);
  if (!data.empty()) std::memcpy(packet.data() + kDisconnectHeaderSize, data.data(), data.size());
  SendDirect(request.remote_, packet.data(), kDisconnectHeaderSize + static_cast<int>(data.size()));
}

void ManagerCore::Send(NetPeer& peer, const std::uint8_t* data, int length, std::uint8_t channel,
                       DeliveryMethod method) {
  // Queues a message and sends nothing itself; the next logic pass picks it up. Bad arguments
  // throw whatever the state, while data for a peer that is not connected is dropped without an
  // error.
  if (length < 0) throw ArgumentOutOfRangeException("length");
  if (channel >= settings.ChannelsCount) throw ArgumentOutOfRangeException("channelNumber");
  if (static_cast<std::uint8_t>(method) > 4) throw ArgumentOutOfRangeException("deliveryMethod");
  PeerState& s = *peer.state_;
  int mtu = s.mtu.load(std::memory_order_relaxed);
  // Fragments can be put together only on the reliable ordered and unordered channels, so other
  // methods are held to one packet.
  int max_single = mtu - HeaderSize(method);
  bool fragment = length > max_single;
  if (fragment && method != DeliveryMethod::ReliableOrdered && method != DeliveryMethod::ReliableUnordered) {
    throw TooBigPacketException("Unreliable or ReliableSequenced packet size exceeded maximum of " +
                                std::to_string(max_single) +
                                " bytes, Check allowed size by GetMaxSinglePacketSize()");
  }
  int part_size = mtu - kChanneledHeaderSize - kFragmentHeaderSize;
  // Rounds up: 2500 bytes in parts of 1000 give (2500 + 999) / 1000 = 3, sent as 1000, 1000 and
  // 500.
  int total = fragment ? (length + part_size - 1) / part_size : 1;
  // The part count travels in 16 bits.
  if (total > 65535) {
    throw TooBigPacketException("Data was split in " + std::to_string(total) +
                                " fragments, which exceeds 65535");
  }
  std::lock_guard lock(s.mutex);
  if (s.state.load() != ConnectionState::Connected) return;
  if (method == DeliveryMethod::Unreliable) {
    PacketPtr p = pool.Get(1 + length);
    p->Bytes()[0] = MakeHeader(PacketKind::Unreliable, s.connection_number);
    if (length) std::memcpy(p->Bytes() + 1, data, static_cast<std::size_t>(length));
    s.unreliable.Push(std::move(p));
    return;
  }
  // Channel 3 with method value 2 becomes byte 14; the receiver gets them back as 14 / 4 = 3 and
  // 14 & 3 = 2. Unreliable packets have returned above and use no channel.
  Channel* ch = GetChannel(s, static_cast<std::uint8_t>(channel * 4 + static_cast<std::uint8_t>(method)));
  if (!ch) return;
  bool reliable = IsReliable(method);
  if (!fragment) {
    PacketPtr p = pool.Get(kChanneledHeaderSize + length);
    std::uint8_t* b = p->Bytes();
    b[0] = MakeHeader(PacketKind::Channeled, s.connection_number);
    // A placeholder: the sequence number is stamped by WriteChannels when the packet is sent for
    // the first time.
    Store<std::uint16_t>(b + 1, 0);
    b[3] = ch->id;
    if (length) std::memcpy(b + kChanneledHeaderSize, data, static_cast<std::size_t>(length));
    // Reliable packets count from here until their ack arrives, and UpdatePeer drops a peer whose
    // total passes the limit. Sequenced ones leave with the next pass and are not counted.
    if (reliable) s.send_queue_bytes += p->size;
    ch->queue.Push(std::move(p));
    return;
  }
  // One id is shared by the parts of a message and, with the channel, tells the receiver which
  // reassembly they belong to. It is drawn under the lock, so two sends at once get different ids.
  std::uint16_t fragment_id = s.next_fragment_id++;
  for (int part = 0; part < total; ++part) {
    int offset = part * part_size;
    int n = std::min(part_size, length - offset);
    PacketPtr p = pool.Get(kChanneledHeaderSize + kFragmentHeaderSize + n);
    std::uint8_t* b = p->Bytes();
    b[0] = MakeHeader(PacketKind::Channeled, s.connection_number, true);
    Store<std::uint16_t>(b + 1, 0);
    b[3] = ch->id;
    Store<std::uint16_t>(b + 4, fragment_id);
    Store<std::uint16_t>(b + 6, static_cast<std::uint16_t>(part));
    Store<std::uint16_t>(b + 8, static_cast<std::uint16_t>(total));
    std::memcpy(b + kChanneledHeaderSize + kFragmentHeaderSize, data + offset, static_cast<std::size_t>(n));
    // Added without a test of the method, because only reliable messages get split.
    s.send_queue_bytes += p->size;
    ch->queue.Push(std::move(p));
  }
}

// Closes a peer from this side and raises the Disconnect event at once, without waiting for the
// other side. Data still queued for the peer is dropped. A peer already closing gives None and no
// second event.
ShutdownResult ManagerCore::Shutdown(const NetPeerPtr& peer, std::span<const std::uint8_t> data, bool force) {
  if (data.size() > static_cast<std::size_t>(kInitialMtu - kDisconnectHeaderSize)) {
    throw ArgumentException(
        "Disconnect data exceeds " + std::to_string(kInitialMtu - kDisconnectHeaderSize) + " bytes", "data");
  }
  PeerState& s = *peer->state_;
  bool was_connected = false;
  bool remove = false;
  {
    std::lock_guard lock(s.mutex);
    auto st = s.state.load();
    if (st == ConnectionState::Disconnected || st == ConnectionState::ShutdownRequested)
      return ShutdownResult::None;
    was_connected = st == ConnectionState::Connected;
    if (was_connected) connected_count_.fetch_sub(1, std::memory_order_acq_rel);
    // Has to come before control_packet is set below, since Clear would release the packet again.
    s.Clear();
    if (!force && IsRunning()) {
      int size = kDisconnectHeaderSize + static_cast<int>(data.size());
      PacketPtr p = pool.Get(size);
      p->Bytes()[0] = MakeHeader(PacketKind::Disconnect, s.connection_number);
      Store<std::int64_t>(p->Bytes() + 1, s.connect_time);
      if (!data.empty()) std::memcpy(p->Bytes() + kDisconnectHeaderSize, data.data(), data.size());
      SendDirect(peer->EndPoint(), p->Bytes(), size);
      if (was_connected) {
        // Repeated until the other side confirms or the time-out passes.
        s.state = ConnectionState::ShutdownRequested;
        s.control_packet = std::move(p);
        // Starts both clocks UpdatePeer reads: one for repeating the packet, one for giving up.
        s.shutdown_started_us = s.last_attempt_us = NowUs();
      } else {
        remove = true;
      }
    } else {
      remove = true;
    }
    if (remove) s.state = ConnectionState::Disconnected;
  }
  // Done after the lock above is released, because RemovePeer locks the same state.
  if (remove) RemovePeer(peer);
  NetEvent ev;
  ev.type = NetEvent::Type::Disconnect;
  ev.peer = peer;
  ev.reason = DisconnectReason::DisconnectPeerCalled;
  EmitOne(std::move(ev));
  return was_connected ? ShutdownResult::WasConnected : ShutdownResult::Success;
}

// ---------------------------------------------------------------- output

void ManagerCore::SendDirect(const NetEndPoint& to, const std::uint8_t* bytes, int length) {
  if (SimulateLoss()) return;
  if (SimulateDelay(to, bytes, length)) return;
  int fd = SocketFor(to);
  if (fd < 0) return;
  int copies = SimulateDuplicate() ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    ssize_t r = sendto(fd, bytes, static_cast<std::size_t>(length), 0, to.SockAddr(), to.SockAddrLength());
    if (r < 0) {
      OnSendError(to, errno);
    } else {
      CountSent(1, static_cast<std::uint64_t>(length));
    }
  }
}

bool ManagerCore::SimulateLoss() noexcept {
  return settings.SimulatePacketLoss && Roll(settings.SimulationPacketLossChance);
}
bool ManagerCore::SimulateDuplicate() noexcept {
  return settings.SimulateDuplicates && Roll(settings.SimulationDuplicateChance);
}
// Returns true when the datagram was taken over, so the caller must not send it. A full delay
// queue also returns true; the datagram is then discarded, which bounds the memory used.
bool ManagerCore::SimulateDelay(const NetEndPoint& to, const std::uint8_t* bytes, int length) {
  if (!settings.SimulateLatency) return false;
  int lo = std::max(0, settings.SimulationMinLatency);
  // Keeps the range from being negative. With 20 and 50 the remainder is taken by 31, so the delay
  // falls between 20 and 50 ms.
  int hi = std::max(lo, settings.SimulationMaxLatency);
  std::int64_t delay_us =
      (lo + static_cast<int>(NextRandom() % static_cast<std::uint64_t>(hi - lo + 1))) * 1000ll;
  std::lock_guard lock(delayed_mutex_);
  if (delayed_.size() >= static_cast<std::size_t>(settings.MaxSimulatedDelayedPackets)) return true;
  delayed_.push_back(DelayedDatagram{NowUs() + delay_us, to, pool.Copy(bytes, length)});
  return true;
}

// Sends datagrams whose simulated delay is over. They skip the simulation this time, or they would
// be held back again.
void ManagerCore::SendDelayed(std::int64_t now) {
  // Kept per thread so that its memory is reused, and emptied at the end of each call.
  thread_local std::vector<DelayedDatagram> due;
  {
    std::lock_guard lock(delayed_mutex_);
    if (delayed_.empty()) return;
    // Moves those still waiting to the front and the due ones to the back, where they can be cut
    // off in one piece. The order within the groups is not kept, so datagrams may overtake one
    // another.
    auto split =
        std::partition(delayed_.begin(), delayed_.end(), [now](const auto& d) { return d.due_us > now; });
    std::move(split, delayed_.end(), std::back_inserter(due));
    delayed_.erase(split, delayed_.end());
  }
  for (auto& d : due) {
    int fd = SocketFor(d.to);
    if (fd < 0) continue;
    if (sendto(fd, d.packet->Bytes(), static_cast<std::size_t>(d.packet->size), 0, d.to.SockAddr(),
               d.to.SockAddrLength()) >= 0) {
      CountSent(1, static_cast<std::uint64_t>(d.packet->size));
    }
  }
  due.clear();
}

void ManagerCore::OnSendError(const NetEndPoint& to, int error) {
  if (!settings.DisconnectOnUnreachable) return;
  // Other errors are passed over. An MTU probe too large for the local interface fails with
  // EMSGSIZE, for example, and simply counts as a probe without an answer.
  if (error != EHOSTUNREACH && error != ENETUNREACH) return;
  NetPeerPtr peer;
  {
    std::shared_lock lock(peers_mutex_);
    auto it = peers_by_address_.find(to);
    if (it == peers_by_address_.end()) return;
    peer = it->second;
  }
  // Reported from the logic thread's next pass so that no lock is held here.
  PeerState& s = *peer->state_;
  // UpdatePeer takes the value with an exchange to 0, so one stored error leads to one disconnect.
  s.unreachable_error.store(error, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- threads

void ManagerCore::ReceiveLoop(int fd) {
  NameThread("ReceiveThread");
  ThreadContext ctx(*this);
  ctx.sender.SetSockets(fd4_, fd6_);
  constexpr int kBatch = 64;
  // Events point into these buffers until FinishBatch has emitted them, so that call has to come
  // before the next receive.
  std::vector<std::array<std::uint8_t, kMaxDatagram>> buffers(kBatch);
  std::array<sockaddr_storage, kBatch> addresses{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  // Blocks for the first datagram and takes what else is waiting; Stop
  // wakes it by shutting the socket's receive side.
  while (IsRunning()) {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = iovec{buffers[i].data(), buffers[i].size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &addresses[i];
      // Set anew for each receive, because the kernel overwrites it with the length of the
      // sender's address.
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    // A time-out, an interruption and a shut socket all end up here, and the loop looks at the
    // running flag again.
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) {
      // The datagram was longer than the buffer and its end is gone, so the rest cannot be parsed.
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      NetEndPoint from(reinterpret_cast<sockaddr*>(&addresses[i]), msgs[i].msg_hdr.msg_namelen);
      ProcessDatagram(ctx, from, std::span<const std::uint8_t>(buffers[i].data(), msgs[i].msg_len));
    }
    FinishBatch(ctx);
  }
}

void ManagerCore::LogicLoop() {
  NameThread("LogicThread");
  ThreadContext ctx(*this);
  ctx.sender.SetSockets(fd4_, fd6_);
  while (IsRunning()) {
    {
      std::unique_lock lock(logic_mutex_);
      // With simulated latency the thread wakes every millisecond, so that delayed datagrams leave
      // close to their due time. A period of zero or less is raised to 1 ms.
      int wait_ms = settings.SimulateLatency ? 1 : std::max(1, settings.UpdateTime);
      logic_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                         [this] { return update_requested_ || !IsRunning(); });
      // Cleared before the pass runs: a request made during the pass sets it again and brings
      // another.
      update_requested_ = false;
    }
    if (!IsRunning()) break;
    RunLogicOnce(ctx, NowUs());
  }
}

// One pass over the peers: update them, send, carry out removals, emit events, then send delayed
// datagrams. It depends on the context and the time passed in, so it can also be driven without
// the logic thread.
void ManagerCore::RunLogicOnce(ThreadContext& ctx, std::int64_t now) {
  ExpireRequests(now);
  {
    std::shared_lock lock(peers_mutex_);
    // Works on a copy, so that peers_mutex_ is not held while peer states are locked and packets
    // go out.
    ctx.peers.assign(peer_list_.begin(), peer_list_.end());
  }
  for (auto& peer : ctx.peers) UpdatePeer(ctx, peer, now);
  ctx.peers.clear();
  // Comes before the removals, so that a send error can still find its peer in the table.
  ctx.sender.Flush();
  for (auto& r : ctx.removals) {
    // Put off until here because UpdatePeer holds the state's mutex, which RemovePeer needs. The
    // event is emitted later still, when the peer is already out of the tables.
    RemovePeer(r.peer);
    if (r.raise) {
      NetEvent ev;
      ev.type = NetEvent::Type::Disconnect;
      ev.peer = r.peer;
      ev.reason = r.reason;
      ev.socket_error = r.socket_error;
      ctx.events.push_back(std::move(ev));
    }
  }
  ctx.removals.clear();
  Emit(ctx);
  SendDelayed(NowUs());
}

// Raises the running flag and opens or starts nothing, so whoever calls this has to drive the
// passes.
void ManagerCore::StartWithoutSockets() {
  if (IsRunning()) return;
  running_.store(true, std::memory_order_release);
}

// Drops requests the application has left unanswered for longer than DisconnectTimeout, which
// frees their places under the pending limit.
void ManagerCore::ExpireRequests(std::int64_t now) {
  std::lock_guard lock(requests_mutex_);
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (now - it->second->created_us_ > settings.DisconnectTimeout * 1000ll) {
      // The application may still hold the request; marked as answered, it can no longer be
      // accepted.
      it->second->TryAnswer();
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
}

// Does one peer's timed work under its state's mutex: repeats of control packets, time-outs,
// pings, MTU probes and channel output. States other than Connected return before the channels are
// touched.
void ManagerCore::UpdatePeer(ThreadContext& ctx, const NetPeerPtr& peer, std::int64_t now) {
  PeerState& s = *peer->state_;
  std::lock_guard lock(s.mutex);
  auto st = s.state.load();
  Sender& out = ctx.sender;
  out.Begin(peer->EndPoint(), s.mtu);
  // Marks the peer as gone now and leaves its removal from the tables to RunLogicOnce. Code that
  // leaves Connected has to lower connected_count_ itself, as this helper does not.
  auto remove = [&](bool raise, DisconnectReason reason, int error) {
    s.state = ConnectionState::Disconnected;
    s.Clear();
    ctx.removals.push_back(ThreadContext::Removal{peer, raise, reason, error});
  };
  switch (st) {
    case ConnectionState::Outgoing:
      if (now - s.last_attempt_us >= settings.ReconnectDelay * 1000ll) {
        // Connect counted the first send. With a limit of 10 and a delay of 500 ms, nine repeats
        // follow up to 4.5 s and the attempt fails at 5 s.
        if (s.connect_attempts >= settings.MaxConnectAttempts || !s.control_packet) {
          remove(true, DisconnectReason::ConnectionFailed, 0);
          return;
        }
        // Not merged, so that the request travels as a datagram of its own.
        out.Add(s.control_packet->Bytes(), s.control_packet->size, false);
        ++s.connect_attempts;
        s.last_attempt_us = now;
      }
      return;
    case ConnectionState::ShutdownRequested:
      if (now - s.shutdown_started_us >= settings.DisconnectTimeout * 1000ll || !s.control_packet) {
        // Raises no event, because Shutdown raised it when the application asked.
        remove(false, DisconnectReason::DisconnectPeerCalled, 0);
      } else if (now - s.last_attempt_us >= kShutdownResendUs) {
        out.Add(s.control_packet->Bytes(), s.control_packet->size, false);
        s.last_attempt_us = now;
      }
      return;
    case ConnectionState::Connected:
      break;
    default:
      return;
  }
  if (int error = s.unreachable_error.exchange(0); error != 0) {
    connected_count_.fetch_sub(1, std::memory_order_acq_rel);
    remove(true,
           error == ENETUNREACH ? DisconnectReason::NetworkUnreachable : DisconnectReason::HostUnreachable,
           error);
    return;
  }
  // Silence and a reliable backlog above the limit are handled alike: both end the peer with the
  // reason Timeout.
  if (now - s.last_received_us.load() > settings.DisconnectTimeout * 1000ll ||
      s.send_queue_bytes > settings.MaxPeerSendQueueBytes) {
    connected_count_.fetch_sub(1, std::memory_order_acq_rel);
    remove(true, DisconnectReason::Timeout, 0);
    return;
  }
  if (now - s.last_ping_us >= settings.PingInterval * 1000ll) {
    std::uint8_t ping[kPingSize];
    // A new number makes a late answer to the previous ping count for nothing, so the time
    // measured belongs to this ping.
    ++s.ping_seq;
    ping[0] = MakeHeader(PacketKind::Ping, s.connection_number);
    Store<std::uint16_t>(ping + 1, s.ping_seq);
    s.ping_sent_us = now;
    s.last_ping_us = now;
    out.Add(ping, kPingSize);
  }
  if (settings.MtuDiscovery && settings.MtuOverride <= 0 && !s.mtu_done &&
      now - s.mtu_last_probe_us >= kMtuProbeIntervalUs) {
    // Reached when five probes of one size went unanswered or the last candidate is confirmed; the
    // MTU then stays where it is.
    if (s.mtu_attempts >= kMtuProbeAttempts || s.mtu_index + 1 >= kMtuCount) {
      s.mtu_done = true;
    } else {
      thread_local std::array<std::uint8_t, kMaxDatagram> probe{};
      // The probe is as long as the size under test, so its arrival proves that the size passes.
      // It goes unmerged to keep that length exact.
      int size = kMtuCandidates[s.mtu_index + 1];
      probe[0] = MakeHeader(PacketKind::MtuCheck, s.connection_number);
      Store<std::uint16_t>(probe.data() + 1, static_cast<std::uint16_t>(size));
      out.Add(probe.data(), size, false);
      ++s.mtu_attempts;
      s.mtu_last_probe_us = now;
    }
  }
  WriteChannels(out, s, now, true);
}

// ---------------------------------------------------------------- input

void ManagerCore::ProcessDatagram(ThreadContext& ctx, const NetEndPoint& from,
                                  std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return;
  // Counts what came off the wire, so a merged datagram is one packet here however many parts it
  // holds.
  if (settings.EnableStatistics) statistics.AddReceived(1, datagram.size());
  NetPeerPtr peer;
  bool looked_up = false;
  if (KindOf(datagram[0]) == PacketKind::Merged) {
    ForEachMerged(datagram, [&](std::span<const std::uint8_t> packet) {
      // A merged packet inside another is skipped, so nesting cannot lead to recursion. The peer
      // and looked_up are shared by the parts, which saves a lookup for each.
      if (KindOf(packet[0]) != PacketKind::Merged) ProcessPacket(ctx, from, peer, looked_up, packet);
    });
  } else {
    ProcessPacket(ctx, from, peer, looked_up, datagram);
  }
}

void ManagerCore::ProcessPacket(ThreadContext& ctx, const NetEndPoint& from, NetPeerPtr& peer,
                                bool& looked_up, std::span<const std::uint8_t> bytes) {
  PacketView v;
  // Code below reads fields at fixed offsets and relies on this check having passed.
  if (!ValidatePacket(bytes, v)) return;
  if (!looked_up) {
    std::shared_lock lock(peers_mutex_);
    auto it = peers_by_address_.find(from);
    if (it != peers_by_address_.end()) peer = it->second;
    looked_up = true;
  }
  if (v.kind == PacketKind::ConnectRequest) {
    OnConnectRequest(ctx, from, peer, v);
    // The request may have removed or replaced the peer, so the next part of the datagram looks it
    // up afresh.
    peer.reset();
    looked_up = false;
    return;
  }
  const std::uint8_t* b = v.bytes.data();
  int size = static_cast<int>(v.bytes.size());
  if (!peer) {
    if (v.kind == PacketKind::Disconnect) {
      // Ends the other side's retries for a connection already gone here.
      std::uint8_t ok = MakeHeader(PacketKind::ShutdownOk, v.connection_number);
      ctx.sender.Begin(from, kInitialMtu);
      ctx.sender.Add(&ok, 1);
    }
    return;
  }
  PeerState& s = *peer->state_;
  std::unique_lock lock(s.mutex);
  if (v.connection_number != s.connection_number) return;  // a packet of an earlier connection
  auto st = s.state.load();
  if (st == ConnectionState::Disconnected) return;
  std::int64_t now = NowUs();
  auto push_disconnect = [&](DisconnectReason reason, int data_offset) {
    NetEvent ev;
    ev.type = NetEvent::Type::Disconnect;
    ev.peer = peer;
    ev.reason = reason;
    // Copied because Dispatch reads disconnect data from the packet alone, and because the receive
    // buffer is reused. The offset skips the header, leaving the data the other side attached.
    ev.packet = pool.Copy(b, size);
    ev.offset = data_offset;
    ctx.events.push_back(std::move(ev));
  };
  switch (v.kind) {
    case PacketKind::ConnectAccept:
      // The connect time ties the answer to this very attempt; a late answer to an earlier one
      // differs and is ignored. Repeated accepts find the peer connected and change nothing.
      if (st == ConnectionState::Outgoing && Load<std::int64_t>(b + 1) == s.connect_time) {
        s.state = ConnectionState::Connected;
        s.last_received_us = now;
        s.control_packet.reset();
        if (settings.MtuOverride > 0) s.mtu = std::clamp(settings.MtuOverride, kInitialMtu, kMaxMtu);
        connected_count_.fetch_add(1, std::memory_order_acq_rel);
        NetEvent ev;
        ev.type = NetEvent::Type::Connect;
        ev.peer = peer;
        ctx.events.push_back(std::move(ev));
      }
      return;
    case PacketKind::Reject:
      if (st == ConnectionState::Outgoing && Load<std::int64_t>(b + 1) == s.connect_time) {
        s.state = ConnectionState::Disconnected;
        s.Clear();
        // RemovePeer locks this state itself, so it has to be free by then.
        lock.unlock();
        RemovePeer(peer);
        push_disconnect(DisconnectReason::ConnectionRejected, kDisconnectHeaderSize);
        peer.reset();
        looked_up = false;
      }
      return;
    case PacketKind::Disconnect: {
      if (Load<std::int64_t>(b + 1) != s.connect_time) return;
      // Confirmed in each state that gets this far, so that the other side stops repeating its
      // packet.
      std::uint8_t ok = MakeHeader(PacketKind::ShutdownOk, s.connection_number);
      ctx.sender.Begin(from, kInitialMtu);
      ctx.sender.Add(&ok, 1);
      // If this side asked for the shutdown too, Shutdown has already raised the event.
      bool raise = st != ConnectionState::ShutdownRequested;
      if (st == ConnectionState::Connected) connected_count_.fetch_sub(1, std::memory_order_acq_rel);
      s.state = ConnectionState::Disconnected;
      s.Clear();
      lock.unlock();
      RemovePeer(peer);
      if (raise) push_disconnect(DisconnectReason::RemoteConnectionClose, kDisconnectHeaderSize);
      peer.reset();
      looked_up = false;
      return;
    }
    case PacketKind::ShutdownOk:
      if (st == ConnectionState::ShutdownRequested) {
        s.state = ConnectionState::Disconnected;
        s.Clear();
        lock.unlock();
        RemovePeer(peer);
        peer.reset();
        looked_up = false;
      }
      return;
    default:
      break;
  }
  // Kinds handled below need a live connection. Any of them counts as a sign of life for the
  // time-out, even one that is then dropped.
  if (st != ConnectionState::Connected) return;
  s.last_received_us.store(now, std::memory_order_relaxed);
  switch (v.kind) {
    case PacketKind::Unreliable: {
      if (!settings.UnsyncedEvents &&
          s.queued_bytes.load(std::memory_order_relaxed) + size > settings.MaxPeerReceiveBufferBytes) {
        // Dropped for good, as unreliable packets are not sent again. The limit covers messages
        // the application has not polled yet.
        return;
      }
      if (!settings.UnsyncedEvents) s.queued_bytes.fetch_add(size, std::memory_order_relaxed);
      NetEvent ev;
      ev.type = NetEvent::Type::Receive;
      ev.peer = peer;
      // Points into the receive buffer; Emit copies it if the event has to wait for a poll.
      ev.raw = b;
      ev.raw_size = size;
      ev.offset = 1;
      ev.channel = 0;
      ev.method = DeliveryMethod::Unreliable;
      ctx.events.push_back(std::move(ev));
      return;
    }
    case PacketKind::Channeled:
      OnChanneled(ctx, peer, s, v);
      // This packet may have completed a message and freed a reassembly slot that a held fragment
      // is waiting for.
      RetryStalled(ctx, peer, s);
      return;
    case PacketKind::Ack:
      OnAck(ctx, peer, s, v);
      return;
    case PacketKind::AckRequest: {
      std::uint8_t channel_byte = b[1];
      // Looks at the existing channels without making one, since there is nothing to acknowledge
      // on a channel not used yet.
      if (channel_byte < s.channels.size() && s.channels[channel_byte]) {
        AckLater(ctx, peer, s, *s.channels[channel_byte], true);
      }
      return;
    }
    case PacketKind::Ping: {
      std::uint8_t pong[kPingSize];
      pong[0] = MakeHeader(PacketKind::Pong, s.connection_number);
      std::memcpy(pong + 1, b + 1, 2);
      ctx.sender.Begin(from, s.mtu);
      ctx.sender.Add(pong, kPingSize);
      return;
    }
    case PacketKind::Pong:
      // Clearing the sent time after the sample keeps a duplicated pong from being measured twice.
      if (s.ping_sent_us != 0 && Load<std::uint16_t>(b + 1) == s.ping_seq) {
        OnRttSample(s, now - s.ping_sent_us);
        s.ping_sent_us = 0;
      }
      return;
    case PacketKind::MtuCheck: {
      int mtu = Load<std::uint16_t>(b + 1);
      // The size written in the probe must equal the size received; otherwise the answer would
      // vouch for a length that did not arrive.
      if (mtu != size || mtu < kInitialMtu || mtu > kMaxMtu) return;
      std::uint8_t ok[kMtuOkSize];
      ok[0] = MakeHeader(PacketKind::MtuOk, s.connection_number);
      Store<std::uint16_t>(ok + 1, static_cast<std::uint16_t>(mtu));
      ctx.sender.Begin(from, s.mtu);
      ctx.sender.Add(ok, kMtuOkSize);
      return;
    }
    case PacketKind::MtuOk: {
      int mtu = Load<std::uint16_t>(b + 1);
      // Accepts just the size now being probed, so repeated or late answers cannot raise the MTU
      // twice.
      if (!s.mtu_done && s.mtu_index + 1 < kMtuCount && mtu == kMtuCandidates[s.mtu_index + 1]) {
        ++s.mtu_index;
        s.mtu = mtu;
        s.mtu_attempts = 0;
        // Zero makes the next size due at once, without waiting for the probe interval.
        s.mtu_last_probe_us = 0;
        if (s.mtu_index + 1 >= kMtuCount) s.mtu_done = true;
      }
      return;
    }
    default:
      return;
  }
}

void ManagerCore::OnConnectRequest(ThreadContext& ctx, const NetEndPoint& from, const NetPeerPtr& existing,
                                   const PacketView& v) {
  const std::uint8_t* b = v.bytes.data();
  if (Load<std::uint32_t>(b + 1) != kProtocolId) return;
  std::int64_t connect_time = Load<std::int64_t>(b + 5);
  if (existing) {
    PeerState& s = *existing->state_;
    std::unique_lock lock(s.mutex);
    auto st = s.state.load();
    // The same connect time means a repeat of the request this connection came from, not a new
    // one.
    if (s.connect_time == connect_time) {
      if (st == ConnectionState::Connected) {  // our accept was lost: repeat it
        std::uint8_t packet[kConnectAcceptSize];
        packet[0] = MakeHeader(PacketKind::ConnectAccept, s.connection_number);
        Store<std::int64_t>(packet + 1, s.connect_time);
        Store<std::int32_t>(packet + 9, existing->Id());
        ctx.sender.Begin(from, kInitialMtu);
        ctx.sender.Add(packet, kConnectAcceptSize);
      }
      return;
    }
    // An older connect time belongs to a request that was overtaken on the way, and must not end
    // the newer connection.
    if (st == ConnectionState::Outgoing || connect_time < s.connect_time) return;
    // The remote side started a new connection: the old one is over.
    bool was_connected = st == ConnectionState::Connected;
    if (was_connected) connected_count_.fetch_sub(1, std::memory_order_acq_rel);
    s.state = ConnectionState::Disconnected;
    s.Clear();
    lock.unlock();
    RemovePeer(existing);
    if (was_connected) {
      NetEvent ev;
      ev.type = NetEvent::Type::Disconnect;
      ev.peer = existing;
      ev.reason = DisconnectReason::Reconnect;
      ctx.events.push_back(std::move(ev));
    }
  }
  ConnectionRequestPtr request;
  {
    std::lock_guard lock(requests_mutex_);
    auto it = requests_.find(from);
    if (it != requests_.end()) {
      // Equal means the requester is retrying while the application decides. A newer time replaces
      // the old entry, which is marked as answered so that a decision on it has no effect.
      if (it->second->connect_time_ >= connect_time) return;  // a repeat of one being answered
      it->second->TryAnswer();
      requests_.erase(it);
    }
    // Over the limit the request is dropped unanswered, and a later repeat may find room. A
    // negative setting counts as zero; cast directly, it would become a huge limit.
    if (requests_.size() >= static_cast<std::size_t>(std::max(0, settings.MaxPendingConnectionRequests)))
      return;
    request.reset(
        new ConnectionRequest(shared_from_this(), from, connect_time, v.connection_number, v.bytes));
    request->created_us_ = NowUs();
    requests_.emplace(from, request);
  }
  NetEvent ev;
  ev.type = NetEvent::Type::Request;
  ev.request = std::move(request);
  ctx.events.push_back(std::move(ev));
}

// Makes a channel when it is first used, by sending or receiving, so unused ones cost an empty
// slot. Null means the byte lies outside the configured channels. The caller holds the state's
// mutex.
Channel* ManagerCore::GetChannel(PeerState& s, std::uint8_t channel_byte) {
  std::size_t index = channel_byte;
  if (index >= s.channels.size()) return nullptr;
  auto& slot = s.channels[index];
  if (!slot) {
    slot = std::make_unique<Channel>();
    slot->id = channel_byte;
    slot->method = static_cast<DeliveryMethod>(channel_byte & 3);
    // Reliable channels keep sent packets until they are acked, and OnAck knows them by these
    // slots. The early buffer serves ordered channels alone, where packets ahead of a hole must
    // wait.
    if (IsReliable(slot->method)) slot->slots = std::make_unique<SentSlot[]>(kWindowSize);
    if (slot->method == DeliveryMethod::ReliableOrdered)
      slot->early = std::make_unique<PacketPtr[]>(kWindowSize);
  }
  return slot.get();
}

void ManagerCore::MarkFlush(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s) {
  // The flag keeps a peer from being listed twice in a batch; FinishBatch lowers it.
  if (s.in_flush_list) return;
  s.in_flush_list = true;
  ctx.flush_peers.push_back(peer);
}

// Sorts a packet by its sequence number into delivered, buffered, duplicate or refused. Returning
// without AckLater leaves a packet unacknowledged, and that is how refused reliable data comes to
// be sent again.
void ManagerCore::OnChanneled(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, const PacketView& v) {
  const std::uint8_t* b = v.bytes.data();
  int size = static_cast<int>(v.bytes.size());
  std::uint16_t seq = Load<std::uint16_t>(b + 1);
  Channel* ch = GetChannel(s, b[3]);
  if (!ch) return;
  bool can_fragment =
      ch->method == DeliveryMethod::ReliableOrdered || ch->method == DeliveryMethod::ReliableUnordered;
  if (v.fragmented && !can_fragment) return;
  if (ch->method == DeliveryMethod::Sequenced) {
    // Only a packet newer than the last one is passed on. The number is recorded even if Deliver
    // drops the packet, since it will not come again.
    if (!ch->has_last || SeqDiff(seq, ch->last_seq) > 0) {
      ch->has_last = true;
      ch->last_seq = seq;
      Deliver(ctx, peer, s, *ch, b, size, true);
    }
    return;
  }
  // Distance from the oldest number not yet passed: with the window at 10, packet 12 gives 2,
  // packet 9 gives -1, and anything at 10 + kWindowSize or beyond is ignored.
  int rel = SeqDiff(seq, ch->remote_window_start);
  if (rel < 0) {  // already delivered: our ack was lost
    AckLater(ctx, peer, s, *ch, true);
    return;
  }
  if (rel >= kWindowSize) return;
  std::size_t idx = seq % kWindowSize;
  // Received before but still held behind a hole; the sender apparently missed the ack and gets it
  // again.
  if (ch->received[idx]) {
    AckLater(ctx, peer, s, *ch, true);
    return;
  }
  bool gap = rel != 0;  // acked at once, so that the sender learns of the hole
  if (ch->method == DeliveryMethod::ReliableOrdered) {
    if (rel != 0) {
      // Left unacknowledged when the memory limit is reached, so the sender keeps it and tries
      // again.
      if (s.buffered_bytes + size > settings.MaxPeerReceiveBufferBytes) return;
      ch->early[idx] = pool.Copy(b, size);
      s.buffered_bytes += size;
      ch->received[idx] = true;
      ++ch->received_count;
    } else {
      // The next packet in order goes out at once, and then those held behind it. With the window
      // at 10 and 11 and 12 held, packet 10 moves it to 13. If delivery is refused the window
      // stays put.
      if (!Deliver(ctx, peer, s, *ch, b, size, true)) return;
      ++ch->remote_window_start;
      if (DrainEarly(ctx, peer, s, *ch)) gap = true;
    }
  } else {
    if (ch->method == DeliveryMethod::ReliableSequenced) {
      // An older packet is not delivered but still marked as received below; without an ack the
      // sender would repeat it forever.
      if (!ch->has_last || SeqDiff(seq, ch->last_seq) > 0) {
        if (!Deliver(ctx, peer, s, *ch, b, size, true)) return;
        ch->has_last = true;
        ch->last_seq = seq;
      }
    } else if (!Deliver(ctx, peer, s, *ch, b, size, true)) {
      return;
    }
    // Set after a successful delivery, so that a refused packet is not acknowledged.
    ch->received[idx] = true;
    ++ch->received_count;
    // Moves the window over the unbroken run at its start and clears the marks, since the same
    // places serve later numbers.
    while (ch->received[ch->remote_window_start % kWindowSize]) {
      ch->received[ch->remote_window_start % kWindowSize] = false;
      --ch->received_count;
      ++ch->remote_window_start;
    }
  }
  AckLater(ctx, peer, s, *ch, gap);
}

void ManagerCore::AckLater(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch, bool now) {
  ch.ack_pending = true;
  // An ack not sent with this batch goes out with the next logic pass, so several packets share
  // it. The count grows for deferred acks alone, because the test stops at now.
  if (now || ++ch.unacked >= kImmediateAckCount) MarkFlush(ctx, peer, s);
}

// Delivers held packets from the window start up to the next hole and returns true if at least one
// went out.
bool ManagerCore::DrainEarly(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch) {
  bool drained = false;
  for (;;) {
    std::size_t i = ch.remote_window_start % kWindowSize;
    if (!ch.received[i]) break;
    PacketPtr& p = ch.early[i];
    // Read before the delivery, which may move the packet out of p.
    int size = p->size;
    // These packets were acknowledged when they came: a fragment whose
    // reassembly finds no free slot stays here until one frees.
    if (!Deliver(ctx, peer, s, ch, p->Bytes(), size, false, &p)) {
      // Marks the channel for RetryStalled, which tries again when a reassembly has been released.
      ch.stalled = true;
      return drained;
    }
    p.reset();
    ch.received[i] = false;
    --ch.received_count;
    s.buffered_bytes -= size;
    ++ch.remote_window_start;
    drained = true;
  }
  ch.stalled = false;
  return drained;
}

void ManagerCore::RetryStalled(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s) {
  while (s.reassembly_freed) {
    // Lowered before the scan: draining one channel can finish another message and free a slot,
    // and the raised flag then brings a further round for channels tried too early.
    s.reassembly_freed = false;
    for (auto& chp : s.channels) {
      if (chp && chp->stalled && DrainEarly(ctx, peer, s, *chp)) AckLater(ctx, peer, s, *chp, true);
    }
  }
}

// Turns a packet into a Receive event, or hands it on if it is a fragment. False means refused,
// and the caller must not acknowledge it. With owned set, the event takes over that buffer instead
// of pointing at raw bytes. enforce_cap is false for held packets, which were acknowledged earlier
// and so cannot be refused for memory.
bool ManagerCore::Deliver(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch,
                          const std::uint8_t* bytes, int length, bool enforce_cap, PacketPtr* owned) {
  if (IsFragmented(bytes[0])) return DeliverFragment(ctx, peer, s, ch, bytes, length, enforce_cap);
  // Messages the application has not polled yet count against the peer's
  // receive bound; beyond it reliable packets are not acknowledged (and come
  // again) and the others are dropped.
  if (enforce_cap && !settings.UnsyncedEvents &&
      s.queued_bytes.load(std::memory_order_relaxed) + length > settings.MaxPeerReceiveBufferBytes) {
    return false;
  }
  if (!settings.UnsyncedEvents) s.queued_bytes.fetch_add(length, std::memory_order_relaxed);
  NetEvent ev;
  ev.type = NetEvent::Type::Receive;
  ev.peer = peer;
  if (owned) {
    ev.packet = std::move(*owned);
  } else {
    ev.raw = bytes;
    ev.raw_size = length;
  }
  ev.offset = kChanneledHeaderSize;
  ev.channel = static_cast<std::uint8_t>(ch.id / 4);
  ev.method = ch.method;
  ctx.events.push_back(std::move(ev));
  return true;
}

// Stores one part and raises the message when the last is in. True means the part is dealt with,
// whether stored or dropped, and false that it has to come back.
bool ManagerCore::DeliverFragment(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch,
                                  const std::uint8_t* bytes, int length, bool enforce_cap) {
  // A malformed fragment is consumed and dropped. One that does not fit the
  // memory bound or finds no free slot is refused: a fresh packet is then
  // not acknowledged (it comes again), a held one stays in the early buffer.
  constexpr int kHeader = kChanneledHeaderSize + kFragmentHeaderSize;
  std::uint16_t id = Load<std::uint16_t>(bytes + 4);
  std::uint16_t part = Load<std::uint16_t>(bytes + 6);
  std::uint16_t total = Load<std::uint16_t>(bytes + 8);
  int payload = length - kHeader;
  if (total == 0 || part >= total || payload <= 0) return true;
  // Senders split by an MTU no smaller than the initial one, so a message within the limit has no
  // more parts than this. A limit of 1,000,000 and parts of 1000 would allow 1001.
  int max_parts = settings.MaxFragmentedMessageSize / (kInitialMtu - kHeader) + 1;
  if (total > max_parts) return true;
  const std::int64_t cap = settings.MaxPeerReceiveBufferBytes;
  Reassembly* r = nullptr;
  Reassembly* free_slot = nullptr;
  for (auto& candidate : s.reassemblies) {
    if (candidate.active && candidate.channel == ch.id && candidate.id == id) {
      r = &candidate;
      break;
    }
    if (!candidate.active && !free_slot) free_slot = &candidate;
  }
  // The table of parts is charged when it is opened, so a small first fragment announcing many
  // parts pays for the memory it takes.
  std::int64_t slot_cost = kReassemblyOverhead + static_cast<std::int64_t>(total) * sizeof(PacketPtr);
  if (!r) {
    if (enforce_cap && s.buffered_bytes + slot_cost + payload > cap) return false;
    if (!free_slot) {
      if (s.reassemblies.size() >= kMaxReassemblies) return false;
      s.reassemblies.emplace_back();
      free_slot = &s.reassemblies.back();
    }
    r = free_slot;
    r->active = true;
    r->channel = ch.id;
    r->id = id;
    r->total = total;
    r->received = 0;
    r->bytes = 0;
    r->parts.clear();
    r->parts.resize(total);
    s.buffered_bytes += slot_cost;
  }
  // A part with a differing total or one already stored is dropped, yet counts as dealt with so
  // that it gets acknowledged.
  if (r->total != total || r->parts[part]) return true;
  // Cannot fail for a slot opened just above, as the same sum was tested there; a refusal
  // therefore leaves no empty slot behind.
  if (enforce_cap && s.buffered_bytes + payload > cap) return false;
  // Takes back exactly what was charged: the stored bytes, the fixed overhead and the table. The
  // slot stays in the container and can be used again.
  auto release = [&] {
    s.buffered_bytes -=
        r->bytes + kReassemblyOverhead + static_cast<std::int64_t>(r->total) * sizeof(PacketPtr);
    r->parts.clear();
    r->active = false;
    s.reassembly_freed = true;
  };
  // Gives up the whole message once it grows past the limit; the current part is not in the totals
  // yet, so release stays balanced.
  if (r->bytes + payload > settings.MaxFragmentedMessageSize) {
    release();
    return true;
  }
  r->parts[part] = pool.Copy(bytes + kHeader, payload);
  r->bytes += payload;
  ++r->received;
  s.buffered_bytes += payload;
  if (r->received < r->total) return true;
  // Joins the parts by index, not by arrival: sizes 1000, 1000 and 500 land at offsets 0, 1000 and
  // 2000.
  PacketPtr message = pool.Get(r->bytes);
  int offset = 0;
  for (auto& p : r->parts) {
    std::memcpy(message->Bytes() + offset, p->Bytes(), static_cast<std::size_t>(p->size));
    offset += p->size;
  }
  // Follows the copying, because it clears the parts.
  release();
  // Not tested against the limit: the parts have been acknowledged and would not come again.
  if (!settings.UnsyncedEvents) s.queued_bytes.fetch_add(message->size, std::memory_order_relaxed);
  NetEvent ev;
  ev.type = NetEvent::Type::Receive;
  ev.peer = peer;
  ev.packet = std::move(message);
  // The joined message holds payload alone, so there is no header to skip.
  ev.offset = 0;
  ev.channel = static_cast<std::uint8_t>(ch.id / 4);
  ev.method = ch.method;
  ctx.events.push_back(std::move(ev));
  return true;
}

// Frees packets the other side has, moves the send window and spots losses. The ack names the
// receiver's window start, below which everything has arrived, followed by a bitmap from that
// number on.
void ManagerCore::OnAck(ThreadContext& ctx, const NetPeerPtr& /*peer*/, PeerState& s, const PacketView& v) {
  const std::uint8_t* b = v.bytes.data();
  std::uint8_t channel_byte = b[1];
  if (channel_byte >= s.channels.size() || !s.channels[channel_byte]) return;
  Channel& ch = *s.channels[channel_byte];
  if (!ch.slots) return;
  std::uint16_t start = Load<std::uint16_t>(b + 2);
  const std::uint8_t* bits = b + kAckHeaderSize;
  const int bit_count = (static_cast<int>(v.bytes.size()) - kAckHeaderSize) * 8;  // bits left out are zero
  std::int64_t now = NowUs();
  int in_flight = SeqDiff(ch.local_seq, ch.local_window_start);
  int highest = -1;
  std::int64_t latest_acked_sent = 0;
  for (int i = 0; i < in_flight; ++i) {
    std::uint16_t seq = static_cast<std::uint16_t>(ch.local_window_start + i);
    SentSlot& slot = ch.slots[seq % kWindowSize];
    if (!slot.packet) continue;
    int rel = SeqDiff(seq, start);
    // With 10 to 14 in flight, a start of 11 and bits 1 and 2 set, 10 is acked as older than the
    // start and 12 and 13 by their bits; 11 and 14 stay.
    bool acked = rel < 0 || (rel < bit_count && ((bits[rel >> 3] >> (rel & 7)) & 1));
    if (!acked) continue;
    highest = i;
    latest_acked_sent = std::max(latest_acked_sent, slot.sent_us);
    // A packet sent twice gives no sample, since the ack does not tell which copy it answers.
    if (!slot.resent) OnRttSample(s, now - slot.first_sent_us);
    s.send_queue_bytes -= slot.packet->size;
    slot.packet.reset();
  }
  std::uint16_t old_start = ch.local_window_start;
  // Moves past acknowledged packets at the front. In the example the window stops at 11, the first
  // one still missing.
  while (SeqDiff(ch.local_seq, ch.local_window_start) > 0 &&
         !ch.slots[ch.local_window_start % kWindowSize].packet) {
    ++ch.local_window_start;
  }
  if (highest >= 0) {
    // A hole sent (or last resent) clearly before a packet that has now been
    // acknowledged is taken as lost and resent at once instead of waiting for
    // the time-out; the margin allows for some reordering.
    std::int64_t margin = s.srtt_us.load() / 4;
    for (int i = SeqDiff(ch.local_window_start, old_start); i < highest; ++i) {
      SentSlot& slot = ch.slots[static_cast<std::uint16_t>(old_start + i) % kWindowSize];
      if (!slot.packet || slot.sent_us == 0 || slot.sent_us + margin >= latest_acked_sent) continue;
      // Zero also tells WriteChannels that this is a known loss, which it resends without the
      // limit on timed-out packets.
      slot.sent_us = 0;  // due: the logic thread resends it on its next pass
      // Makes the next pass scan the channel even if the scan interval has not passed.
      ch.next_resend_scan_us = 0;
      ctx.wake_logic = true;
    }
  }
  // Only the logic thread sends a peer's data, so that its packets leave in
  // sequence order.
  if (!ch.queue.Empty()) ctx.wake_logic = true;
}

// Keeps a smoothed round trip and its variation. With 40000 and 20000 µs, a sample of 80000 gives
// a variation of (60000 + 40000) / 4 = 25000 and an average of (280000 + 80000) / 8 = 45000.
void ManagerCore::OnRttSample(PeerState& s, std::int64_t sample_us) {
  if (sample_us < 0) return;
  if (!s.has_rtt) {
    s.has_rtt = true;
    s.srtt_us = sample_us;
    s.rttvar_us = sample_us / 2;
    return;
  }
  // The old average is read first, because the variation measures the distance of the sample from
  // it.
  std::int64_t srtt = s.srtt_us.load();
  s.rttvar_us = (3 * s.rttvar_us + std::abs(srtt - sample_us)) / 4;
  s.srtt_us = (7 * srtt + sample_us) / 8;
}

std::int64_t ManagerCore::ResendDelay(const PeerState& s) const noexcept {
  // With 45000 and 25000 µs this gives 90000 + 100000 = 190 ms; the bounds are 5 ms and 2 s.
  std::int64_t rto = 2 * s.srtt_us.load() + 4 * s.rttvar_us;
  return std::clamp<std::int64_t>(rto, 5'000, 2'000'000);
}

// Writes the window start and a bitmap of what arrived beyond it. Trailing zero bytes are left
// off: with the window at 11 and 12 and 13 received, bits 1 and 2 fit one byte, and without holes
// the header is enough.
void ManagerCore::WriteAck(Sender& out, PeerState& s, Channel& ch) {
  std::array<std::uint8_t, kAckSize> ack{};
  ack[0] = MakeHeader(PacketKind::Ack, s.connection_number);
  ack[1] = ch.id;
  Store<std::uint16_t>(ack.data() + 2, ch.remote_window_start);
  std::size_t base = ch.remote_window_start % kWindowSize;
  int size = kAckHeaderSize;
  // left counts the marks still to be found, which ends the scan early in a nearly empty window.
  for (int i = 0, left = ch.received_count; i < kWindowSize && left > 0; ++i) {
    if (ch.received[(base + static_cast<std::size_t>(i)) % kWindowSize]) {
      ack[4 + (i >> 3)] = static_cast<std::uint8_t>(ack[4 + (i >> 3)] | (1 << (i & 7)));
      size = kAckHeaderSize + (i >> 3) + 1;
      --left;
    }
  }
  out.Add(ack.data(), size);
  ch.unacked = 0;
}

// With data false it sends pending acks and nothing else, which is how receive threads use it.
// With data true it sends everything due. The caller holds the state's mutex and has pointed out
// at the peer.
void ManagerCore::WriteChannels(Sender& out, PeerState& s, std::int64_t now, bool data) {
  if (!data) {
    for (auto& chp : s.channels) {
      if (chp && chp->ack_pending) {
        WriteAck(out, s, *chp);
        chp->ack_pending = false;
      }
    }
    return;
  }
  while (!s.unreliable.Empty()) {
    PacketPtr p = s.unreliable.Pop();
    out.Add(p->Bytes(), p->size);
  }
  std::int64_t rto = ResendDelay(s);
  for (auto& chp : s.channels) {
    if (!chp) continue;
    Channel& ch = *chp;
    if (ch.ack_pending) {
      WriteAck(out, s, ch);
      ch.ack_pending = false;
    }
    if (ch.method == DeliveryMethod::Sequenced) {
      while (!ch.queue.Empty()) {
        PacketPtr p = ch.queue.Pop();
        // Numbered on leaving and then forgotten, as sequenced packets are not repeated.
        Store<std::uint16_t>(p->Bytes() + 1, ch.local_seq++);
        out.Add(p->Bytes(), p->size);
      }
      continue;
    }
    if (!ch.slots) continue;
    if (now >= ch.next_resend_scan_us) {
      // Limits the walk over the window to four times per resend delay and at most once per
      // millisecond.
      ch.next_resend_scan_us = now + std::max<std::int64_t>(rto / 4, 1000);
      // Packets found lost from acks (sent time cleared) all go again. Of
      // those merely timed out only the oldest does, with an ack request:
      // the answer tells which of the rest are really missing, so a late ack
      // does not cost a whole window of duplicates.
      int in_flight = SeqDiff(ch.local_seq, ch.local_window_start);
      bool probed = false;
      for (int i = 0; i < in_flight; ++i) {
        SentSlot& slot = ch.slots[static_cast<std::uint16_t>(ch.local_window_start + i) % kWindowSize];
        // A sent time of zero makes the age as large as the clock itself, so known losses pass
        // this test.
        if (!slot.packet || now - slot.sent_us < rto) continue;
        if (slot.sent_us != 0) {
          if (probed) continue;
          probed = true;
        }
        out.Add(slot.packet->Bytes(), slot.packet->size);
        slot.sent_us = now;
        // Keeps OnAck from taking a round-trip sample from this packet.
        slot.resent = true;
        if (settings.EnableStatistics) statistics.AddPacketLoss(1);
      }
      if (probed) {
        std::uint8_t request[kAckRequestSize] = {MakeHeader(PacketKind::AckRequest, s.connection_number),
                                                 ch.id};
        out.Add(request, kAckRequestSize);
      }
    }
    bool sent_new = false;
    // New packets enter while the window has room; the rest wait in the queue until acks move it.
    // The slot keeps the packet for resending.
    while (!ch.queue.Empty() && SeqDiff(ch.local_seq, ch.local_window_start) < kWindowSize) {
      SentSlot& slot = ch.slots[ch.local_seq % kWindowSize];
      slot.packet = ch.queue.Pop();
      Store<std::uint16_t>(slot.packet->Bytes() + 1, ch.local_seq);
      slot.sent_us = slot.first_sent_us = now;
      slot.resent = false;
      ++ch.local_seq;
      out.Add(slot.packet->Bytes(), slot.packet->size);
      sent_new = true;
    }
    // Acks are normally deferred to ride with the receiver's own traffic; a
    // sender whose window is filling asks for one at once so that it does
    // not stall.
    if (sent_new && (!ch.queue.Empty() || SeqDiff(ch.local_seq, ch.local_window_start) >= kWindowSize / 2)) {
      std::uint8_t request[kAckRequestSize] = {MakeHeader(PacketKind::AckRequest, s.connection_number),
                                               ch.id};
      out.Add(request, kAckRequestSize);
    }
  }
}

// Ends a receive batch: acks first, then a wake-up for the logic thread, then the events. Unsynced
// handlers run inside Emit, so a slow one does not hold up the acks.
void ManagerCore::FinishBatch(ThreadContext& ctx) {
  std::int64_t now = NowUs();
  for (auto& peer : ctx.flush_peers) {
    PeerState& s = *peer->state_;
    std::lock_guard lock(s.mutex);
    // Lowered even if the peer is no longer connected, so that the flag matches the list being
    // emptied.
    s.in_flush_list = false;
    if (s.state.load() != ConnectionState::Connected) continue;
    ctx.sender.Begin(peer->EndPoint(), s.mtu);
    WriteChannels(ctx.sender, s, now, false);
  }
  ctx.flush_peers.clear();
  ctx.sender.Flush();
  // One wake-up covers the whole batch, however many acks opened a window or showed a loss.
  if (ctx.wake_logic) {
    ctx.wake_logic = false;
    TriggerUpdate();
  }
  Emit(ctx);
}

}  // namespace halvern::transport::detail
