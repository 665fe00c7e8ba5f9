// The application's calls on peers: connect, accept, reject, send, shut down.
// Each takes the peer's lock once; packets are queued for the logic thread,
// control packets go straight to the socket. A send copies the message once,
// into a buffer every peer of a fan-out shares; a run of messages to the
// same peers takes each peer's lock once for the run, not once a message.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "ManagerCore.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::transport::detail {

// Registers an outgoing peer and sends its first request. It does not wait for an answer; the
// request stays in control_packet so that it can be repeated. If the address already has a peer,
// that peer is returned as it is and the new data is not sent.
NetPeerPtr ManagerCore::Connect(const NetEndPoint& target, std::span<const std::uint8_t> data) {
  if (!IsRunning()) throw InvalidOperationException("Client is not running");
  if (data.size() > static_cast<std::size_t>(kInitialMtu - kConnectRequestHeaderSize)) {
    throw ArgumentException(
        "Connection data exceeds " + std::to_string(kInitialMtu - kConnectRequestHeaderSize) + " bytes",
        "connectionData");
  }
  // A set sink_ waives the need for a socket.
  if (SocketFor(target) < 0 && !sink_)
    throw InvalidOperationException("No socket for the address family of " + target.ToString());
  std::uint8_t number;
  std::int64_t connect_time;
  {
    // Guards the per-target numbers and the last connect time, so concurrent calls cannot draw the
    // same pair.
    std::lock_guard lock(connect_mutex_);
    auto& next = connection_numbers_[target];
    number = next;
    // Runs 0, 1, 2, 3 and back to 0 for each target, so successive connections to one address
    // carry different numbers. A number is used up even when an existing peer is returned below.
    next = static_cast<std::uint8_t>((next + 1) & 3);
    auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // Strictly increasing even if the wall clock stands still or steps back: with 1000 used last
    // and a clock at 990, this connection gets 1001.
    connect_time = std::max(last_connect_time_ + 1, wall);
    last_connect_time_ = connect_time;
  }
  const int size = kConnectRequestHeaderSize + static_cast<int>(data.size());
  std::uint8_t first[kInitialMtu];
  NetPeerPtr peer;
  {
    std::unique_lock lock(peers_mutex_);
    auto it = peers_by_address_.find(target);
    if (it != peers_by_address_.end()) return it->second;
    peer = CreatePeer(target);
    // The peer is complete before the lock publishes it: the logic thread
    // fails an outgoing peer that has no request packet to repeat.
    PeerState& s = *peer->state_;
    // Lock order is peers_mutex_ first, then the peer's own mutex.
    std::lock_guard state_lock(s.mutex);
    SetState(s, ConnectionState::Outgoing);
    s.connect_time = connect_time;
    s.connection_number = number;
    s.control_packet = pool.Get(size);
    std::uint8_t* b = s.control_packet->Bytes();
    int header = WriteConnectRequest(b, number, connect_time);
    if (!data.empty()) std::memcpy(b + header, data.data(), data.size());
    s.connect_attempts = 1;
    s.last_attempt_us = Now();
    // A copy on the stack, because once the locks are gone another thread may replace or free
    // control_packet. The size check at the top guarantees that it fits.
    std::memcpy(first, b, static_cast<std::size_t>(size));
  }
  SendDirect(target, first, size);
  return peer;
}

// Turns a pending request into a connected peer. Returns null if the request was already answered,
// the manager has stopped, or the address has a peer by now; TryAnswer lets only one answer
// through, so a failed Accept cannot be retried on the same request.
NetPeerPtr ManagerCore::Accept(ConnectionRequest& request) {
  if (!request.TryAnswer()) return nullptr;
  {
    std::lock_guard lock(requests_mutex_);
    auto it = requests_.find(request.remote_);
    // Erased only if the entry is still this very request: a newer one from the same address may
    // have taken its place and must stay.
    if (it != requests_.end() && it->second.get() == &request) requests_.erase(it);
  }
  if (!IsRunning()) return nullptr;
  NetPeerPtr peer;
  {
    std::unique_lock lock(peers_mutex_);
    if (peers_by_address_.count(request.remote_)) return nullptr;
    peer = CreatePeer(request.remote_);
    PeerState& s = *peer->state_;
    s.connect_time = request.connect_time_;
    s.connection_number = request.connection_number_;
    // Without an override the peer keeps the MTU that CreatePeer gave it.
    if (settings.MtuOverride > 0) s.mtu = std::clamp(settings.MtuOverride, kInitialMtu, kMaxMtu);
    SetState(s, ConnectionState::Connected);
  }
  std::uint8_t packet[kConnectAcceptSize];
  // Echoes the request's number and time, which tie the answer to that one connection attempt.
  int size = WriteConnectAccept(packet, request.connection_number_, {request.connect_time_, peer->Id()});
  SendDirect(request.remote_, packet, size);
  NetEvent ev;
  ev.type = NetEvent::Type::Connect;
  ev.peer = peer;
  // Emitted after peers_mutex_ is released, since an unsynced listener runs at once and may call
  // back into the manager.
  EmitOne(std::move(ev));
  return peer;
}

// Answers with a single packet and creates no peer. The length is checked before TryAnswer, so
// data that is too long throws and leaves the request open for another answer.
void ManagerCore::Reject(ConnectionRequest& request, std::span<const std::uint8_t> data) {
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
  int header =
      WriteDisconnect(packet.data(), PacketKind::Reject, request.connection_number_, request.connect_time_);
  if (!data.empty()) std::memcpy(packet.data() + header, data.data(), data.size());
  SendDirect(request.remote_, packet.data(), header + static_cast<int>(data.size()));
}

// Works out how a message of this length is cut up at this MTU and what it will count against the
// peer's cap. It touches no peer, so a throw here leaves nothing half queued.
ManagerCore::SendPlan ManagerCore::PlanSend(int mtu, int length, DeliveryMethod method) const {
  SendPlan plan;
  plan.mtu = mtu;
  int max_single = mtu - HeaderSize(method);
  plan.fragment = length > max_single;
  if (plan.fragment && method != DeliveryMethod::ReliableOrdered &&
      method != DeliveryMethod::ReliableUnordered) {
    throw TooBigPacketException("Unreliable or ReliableSequenced packet size exceeded maximum of " +
                                std::to_string(max_single) +
                                " bytes, Check allowed size by GetMaxSinglePacketSize()");
  }
  plan.part_size = mtu - kChanneledHeaderSize - kFragmentHeaderSize;
  // Rounds up: with a part size of 1000, 2500 bytes make 3 parts and 3000 bytes also make 3.
  plan.total = plan.fragment ? (length + plan.part_size - 1) / plan.part_size : 1;
  // Part number and count travel as 16-bit fields, and QueueLocked casts to that width relying on
  // this check.
  if (plan.total > 65535) {
    throw TooBigPacketException("Data was split in " + std::to_string(plan.total) +
                                " fragments, which exceeds 65535");
  }
  // What the queued packets will hold, checked against the peer's cap
  // before anything is queued.
  const int header_size = method == DeliveryMethod::Unreliable ? kUnreliableHeaderSize
                          : plan.fragment                      ? kChanneledHeaderSize + kFragmentHeaderSize
                                                               : kChanneledHeaderSize;
  // Counts a buffer of the size class, not the bare length: 100 bytes with header are charged as
  // 128, plus the packet's record and allocator overhead.
  plan.footprint = Packet::FootprintOf(header_size + length);
  if (plan.fragment) {
    // The last part takes the remainder: 2500 - 2 * 1000 = 500, or a full 1000 when the length
    // divides evenly.
    int last = length - (plan.total - 1) * plan.part_size;
    plan.footprint = (plan.total - 1) * Packet::FootprintOf(header_size + plan.part_size) +
                     Packet::FootprintOf(header_size + last);
  }
  return plan;
}

void ManagerCore::CheckSendArguments(int length, std::uint8_t channel, DeliveryMethod method) const {
  if (length < 0) throw ArgumentOutOfRangeException("length");
  if (channel >= settings.ChannelsCount) throw ArgumentOutOfRangeException("channelNumber");
  if (static_cast<std::uint8_t>(method) > 4) throw ArgumentOutOfRangeException("deliveryMethod");
}

// Plans before copying, so a message that is too big throws without taking a buffer; the copy is
// made before Queue takes the peer's lock, which keeps the lock short.
void ManagerCore::Send(NetPeer& peer, const std::uint8_t* data, int length, std::uint8_t channel,
                       DeliveryMethod method) {
  CheckSendArguments(length, channel, method);
  PeerState& s = *peer.state_;
  const SendPlan plan = PlanSend(s.mtu.load(std::memory_order_relaxed), length, method);
  Queue(s, plan, SharedPacket(pool.Copy(data, length)), channel, method);
  MarkQueued(peer);
}

void ManagerCore::SendMany(std::span<const NetPeerPtr> peers, const std::uint8_t* data, int length,
                           std::uint8_t channel, DeliveryMethod method) {
  // The clamp keeps a negative length from becoming a huge span before the check below throws.
  const BatchedMessage message{
      std::span<const std::uint8_t>(data, static_cast<std::size_t>(std::max(0, length))), nullptr};
  if (length < 0) throw ArgumentOutOfRangeException("length");
  SendBatch(peers, std::span<const BatchedMessage>(&message, 1), channel, method);
}

// Queues messages to peers in runs of at most kSendRun. Each message is copied once and shared by
// its receivers. One that is too big for some peer's MTU is skipped for that peer while everything
// else still goes out, and the first such error is thrown at the end.
void ManagerCore::SendBatch(std::span<const NetPeerPtr> peers, std::span<const BatchedMessage> messages,
                            std::uint8_t channel, DeliveryMethod method) {
  CheckSendArguments(0, channel, method);
  // A run's bodies and plans; kept by the thread, so steady state allocates
  // nothing. Peers mostly share an MTU, so the plans are made again only
  // when it changes.
  struct Run {
    std::vector<PacketShares> bodies;
    std::vector<SendPlan> plans;
    std::vector<std::uint8_t> planned;  // the message can go at plans' MTU
    int mtu = -1;
  };
  thread_local Run run;
  std::exception_ptr first_error;
  // One byte names channel and method together: channel 2 with method value 1 gives 9. Unreliable
  // sends have no channel and do not use it.
  const auto channel_byte = static_cast<std::uint8_t>(channel * 4 + static_cast<std::uint8_t>(method));
  for (std::size_t begin = 0; begin < messages.size(); begin += kSendRun) {
    const auto part = messages.subspan(begin, std::min(kSendRun, messages.size() - begin));
    run.bodies.resize(part.size());
    run.plans.resize(part.size());
    run.planned.assign(part.size(), 0);
    // The plans belong to the previous run's messages, so the first peer must plan afresh.
    run.mtu = -1;
    for (const NetPeerPtr& peer : peers) {
      if (!peer) continue;
      PeerState& s = *peer->state_;
      const int mtu = s.mtu.load(std::memory_order_relaxed);
      if (mtu != run.mtu) {
        run.mtu = mtu;
        for (std::size_t i = 0; i < part.size(); ++i) {
          try {
            run.plans[i] = PlanSend(mtu, static_cast<int>(part[i].data.size()), method);
            run.planned[i] = 1;
          } catch (...) {
            run.planned[i] = 0;
            // Kept rather than thrown here, so that one message does not stop the others.
            if (!first_error) first_error = std::current_exception();
          }
        }
      }
      for (std::size_t i = 0; i < part.size(); ++i) {
        // Copied for the first peer whose plan allows it and outside the peer's lock; later peers
        // find the body in place. A message that fits no peer is never copied.
        if (run.planned[i] && !run.bodies[i])
          run.bodies[i].Reset(
              SharedPacket(pool.Copy(part[i].data.data(), static_cast<int>(part[i].data.size()))));
      }
      std::lock_guard lock(s.mutex);
      // A peer that is not connected is passed over without an error.
      if (s.state.load() != ConnectionState::Connected) continue;
      Channel* ch = method == DeliveryMethod::Unreliable ? nullptr : GetChannel(s, channel_byte);
      for (std::size_t i = 0; i < part.size(); ++i) {
        if (run.planned[i] && part[i].except != peer.get())
          QueueLocked(s, run.plans[i], run.bodies[i], ch, method);
      }
      MarkQueued(*peer);
    }
    // The thread-local run outlives the call, so its references must go back here; otherwise the
    // buffers would stay held after the last ack.
    for (auto& body : run.bodies) body.Reset();
  }
  if (first_error) std::rethrow_exception(first_error);
}

void ManagerCore::Queue(PeerState& s, const SendPlan& plan, SharedPacket body, std::uint8_t channel,
                        DeliveryMethod method) {
  // Declared before the lock, so it is destroyed after it: the unused references go back once the
  // peer is unlocked.
  PacketShares shares;
  shares.Reset(std::move(body));
  std::lock_guard lock(s.mutex);
  // The state may have changed since the caller planned; the message is then dropped silently.
  if (s.state.load() != ConnectionState::Connected) return;
  Channel* ch =
      method == DeliveryMethod::Unreliable
          ? nullptr
          : GetChannel(s, static_cast<std::uint8_t>(channel * 4 + static_cast<std::uint8_t>(method)));
  QueueLocked(s, plan, shares, ch, method);
}

// The caller holds s.mutex, has seen the peer connected, and passes a channel unless the method is
// Unreliable. A message is charged and queued whole or not at all.
void ManagerCore::QueueLocked(PeerState& s, const SendPlan& plan, PacketShares& body, Channel* ch,
                              DeliveryMethod method) {
  const std::int64_t footprint = plan.footprint;
  const bool fragment = plan.fragment;
  const int part_size = plan.part_size;
  const int total = plan.total;
  const int length = body.Body().Size();
  const std::uint8_t* bytes = body.Body().Bytes();
  if (IsReliable(method)) {
    // Past the cap the peer is disconnected on the logic thread's next pass;
    // until then its messages are dropped, so memory stays bounded.
    if (s.backlog_exceeded) return;
    // Landing exactly on the cap is allowed: with a cap of 1000 and 900 queued, a footprint of 100
    // passes and 101 does not.
    if (s.send_queue_bytes + footprint > settings.MaxPeerSendQueueBytes) {
      s.backlog_exceeded = true;
      return;
    }
    s.send_queue_bytes += footprint;
  } else {
    // Counted apart from the reliable bytes, and going over only loses this message: the peer
    // stays connected and a later, smaller one may still fit.
    if (s.unreliable_bytes + footprint > settings.MaxPeerSendQueueBytes) {
      statistics.AddDroppedUnreliable(1);
      return;
    }
    s.unreliable_bytes += footprint;
  }
  OutPacket p;
  p.length = length;
  if (method == DeliveryMethod::Unreliable) {
    p.header_size = static_cast<std::uint8_t>(WriteUnreliable(p.header.data(), s.connection_number));
    p.body = body.Take();
    p.data = bytes;
    s.unreliable.Push(std::move(p));
    return;
  }
  if (!fragment) {
    // Sequence 0 is a placeholder; the real one is stamped when the packet enters the window.
    p.header_size =
        static_cast<std::uint8_t>(WriteChanneled(p.header.data(), s.connection_number, false, {0, ch->id}));
    p.body = body.Take();
    p.data = bytes;
    ch->queue.Push(std::move(p));
    return;
  }
  // One id for all parts of the message, drawn from the peer's own counter under its lock.
  std::uint16_t fragment_id = s.next_fragment_id++;
  for (int part = 0; part < total; ++part) {
    OutPacket f;
    f.body = body.Take();
    const int offset = part * part_size;
    // Parts point into the one shared body, and the reference each holds keeps these bytes alive.
    // With a part size of 1000, 2500 bytes give offsets 0, 1000 and 2000 with lengths 1000, 1000
    // and 500.
    f.data = bytes + offset;
    f.length = std::min(part_size, length - offset);
    WriteChanneled(f.header.data(), s.connection_number, true, {0, ch->id});
    f.header_size = static_cast<std::uint8_t>(WriteFragment(
        f.header.data(), {fragment_id, static_cast<std::uint16_t>(part), static_cast<std::uint16_t>(total)}));
    ch->queue.Push(std::move(f));
  }
}

// Ends a connection from this side. A connected peer lingers in ShutdownRequested so that the
// notice can be repeated; in the other cases the peer is removed at once.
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
    // A repeated call stops here, so the disconnect event below is not raised twice.
    if (st == ConnectionState::Disconnected || st == ConnectionState::ShutdownRequested)
      return ShutdownResult::None;
    was_connected = st == ConnectionState::Connected;
    ClearPeer(s);
    // A forced shutdown, or one on a stopped manager, sends nothing to the other side.
    if (!force && IsRunning()) {
      int size = kDisconnectHeaderSize + static_cast<int>(data.size());
      PacketPtr p = pool.Get(size);
      int header = WriteDisconnect(p->Bytes(), PacketKind::Disconnect, s.connection_number, s.connect_time);
      if (!data.empty()) std::memcpy(p->Bytes() + header, data.data(), data.size());
      SendDirect(peer->EndPoint(), p->Bytes(), size);
      if (was_connected) {
        // Repeated until the other side confirms or the time-out passes.
        SetState(s, ConnectionState::ShutdownRequested);
        s.control_packet = std::move(p);
        s.shutdown_started_us = s.last_attempt_us = Now();
      } else {
        // A peer that never got connected is sent the notice once, with no repeats.
        remove = true;
      }
    } else {
      remove = true;
    }
    if (remove) SetState(s, ConnectionState::Disconnected);
  }
  // Done with the peer's mutex released: Connect locks peers_mutex_ before a peer's mutex, and
  // taking them the other way round could deadlock.
  if (remove) RemovePeer(peer);
  NetEvent ev;
  ev.type = NetEvent::Type::Disconnect;
  ev.peer = peer;
  ev.reason = DisconnectReason::DisconnectPeerCalled;
  // Raised at once, without waiting for the other side to confirm, and outside the lock so that a
  // listener may use the peer.
  EmitOne(std::move(ev));
  return was_connected ? ShutdownResult::WasConnected : ShutdownResult::Success;
}

}  // namespace halvern::transport::detail
