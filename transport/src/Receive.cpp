// Receiving: a datagram is split into packets, each is checked against its
// size rule and routed by kind to its handler under the peer's lock. The
// channelled kinds' handlers are in Delivery.cpp, the acks' in
// Reliability.cpp.
#include <algorithm>
#include <cstring>

#include "ManagerCore.hpp"

namespace halvern::transport::detail {

// Handles everything that arrives for a peer, from connection setup and teardown to unreliable
// data, pings and MTU probes. ProcessDatagram creates one scope holding the time, the peer and its
// lock, and ProcessPacket reuses it for each packet inside. A handler chosen from the Routes table
// then changes the PeerState, queues replies on ctx.sender and appends events to ctx.events. Its
// Verdict tells ProcessPacket whether the peer stays or must be removed. Removal takes
// peers_mutex_-side work out of the peer's lock, so handlers only set the state and return End.
void ManagerCore::ProcessDatagram(ThreadContext& ctx, const NetEndPoint& from,
                                  std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return;
  if (settings.EnableStatistics) statistics.AddReceived(1, datagram.size());
  // The sender's peer is looked up, and its lock taken, once per datagram.
  DatagramScope scope;
  scope.now = Now();
  if (KindOf(datagram[0]) == PacketKind::Merged) {
    ForEachMerged(datagram, [&](std::span<const std::uint8_t> packet) {
      if (KindOf(packet[0]) != PacketKind::Merged) ProcessPacket(ctx, from, scope, packet);
    });
  } else {
    ProcessPacket(ctx, from, scope, datagram);
  }
}

// Indexed by packet kind. Kinds not set here keep a null handler, which ProcessPacket drops. The
// flag marks kinds that count only while Connected. The static is initialized once even when
// several receive threads arrive together.
const std::array<ManagerCore::Route, kKindCount>& ManagerCore::Routes() {
  static const std::array<Route, kKindCount> routes = [] {
    std::array<Route, kKindCount> r{};
    auto set = [&r](PacketKind kind, Handler handler, bool connected_only) {
      r[static_cast<std::size_t>(kind)] = Route{handler, connected_only};
    };
    // ConnectRequest comes before any peer lock (OnConnectRequest); Merged never nests.
    set(PacketKind::ConnectAccept, &ManagerCore::OnConnectAccept, false);
    set(PacketKind::Reject, &ManagerCore::OnReject, false);
    set(PacketKind::Disconnect, &ManagerCore::OnDisconnect, false);
    set(PacketKind::ShutdownOk, &ManagerCore::OnShutdownOk, false);
    set(PacketKind::Unreliable, &ManagerCore::OnUnreliable, true);
    set(PacketKind::Channeled, &ManagerCore::OnChanneled, true);
    set(PacketKind::Ack, &ManagerCore::OnAck, true);
    set(PacketKind::AckRequest, &ManagerCore::OnAckRequest, true);
    set(PacketKind::Ping, &ManagerCore::OnPing, true);
    set(PacketKind::Pong, &ManagerCore::OnPong, true);
    set(PacketKind::MtuCheck, &ManagerCore::OnMtuCheck, true);
    set(PacketKind::MtuOk, &ManagerCore::OnMtuOk, true);
    return r;
  }();
  return routes;
}

void ManagerCore::ProcessPacket(ThreadContext& ctx, const NetEndPoint& from, DatagramScope& scope,
                                std::span<const std::uint8_t> bytes) {
  PacketView v;
  if (!ValidatePacket(bytes, v)) return;
  NetPeerPtr& peer = scope.peer;
  // looked_up is set even when no peer is found, so an unknown sender costs one lookup per
  // datagram. The map's lock ends with this block, before the peer's mutex is taken.
  if (!scope.looked_up) {
    std::shared_lock lock(peers_mutex_);
    auto it = peers_by_address_.find(from);
    if (it != peers_by_address_.end()) peer = it->second;
    scope.looked_up = true;
  }
  if (v.kind == PacketKind::ConnectRequest) {
    // OnConnectRequest locks the peer's mutex itself, so a lock kept from an earlier packet of
    // this datagram must go first. It may also remove the peer, which is why the scope forgets it
    // afterwards.
    if (scope.lock.owns_lock()) scope.lock.unlock();
    OnConnectRequest(ctx, from, peer, v);
    scope.Forget();
    return;
  }
  if (!peer) {
    if (v.kind == PacketKind::Disconnect) OnStrayDisconnect(ctx, from, v);
    return;
  }
  const Route& route = Routes()[static_cast<std::size_t>(v.kind)];
  if (!route.handler) return;
  PeerState& s = *peer->state_;
  if (!scope.lock.owns_lock()) scope.lock = std::unique_lock(s.mutex);
  if (v.connection_number != s.connection_number) return;  // a packet of an earlier connection
  // Read again for each packet, since the one before may have changed it: in a merged datagram,
  // data following a ConnectAccept already sees Connected.
  auto st = s.state.load();
  if (st == ConnectionState::Disconnected) return;
  if (route.connected_only && st != ConnectionState::Connected) return;
  Inbound in{from, peer, s, v, st, scope.now};
  // UpdatePeer measures DisconnectTimeout from this time. It is refreshed before the handler runs,
  // so even a packet the handler ignores keeps the connection alive.
  if (route.connected_only) s.last_received_us.store(in.now, std::memory_order_relaxed);
  // The handlers here that return End have already set Disconnected. The lock is released before
  // RemovePeer, and the local reference keeps the peer alive through that call.
  if ((this->*route.handler)(ctx, in) == Verdict::End) {
    scope.lock.unlock();
    NetPeerPtr gone = std::move(peer);
    scope.Forget();
    RemovePeer(gone);
  }
}

// ---------------------------------------------------------------- handshake and disconnect

void ManagerCore::OnConnectRequest(ThreadContext& ctx, const NetEndPoint& from, const NetPeerPtr& existing,
                                   const PacketView& v) {
  ConnectRequestFields fields = ReadConnectRequest(v.bytes.data());
  if (fields.protocol != kProtocolId) return;
  std::int64_t connect_time = fields.connect_time;
  if (existing) {
    PeerState& s = *existing->state_;
    std::unique_lock lock(s.mutex);
    auto st = s.state.load();
    if (s.connect_time == connect_time) {
      if (st == ConnectionState::Connected) {  // our accept was lost: repeat it
        std::uint8_t packet[kConnectAcceptSize];
        int size = WriteConnectAccept(packet, s.connection_number, {s.connect_time, existing->Id()});
        ctx.sender.Begin(from, kInitialMtu);
        ctx.sender.Add(packet, size);
      }
      return;
    }
    // Our own outgoing attempt is not replaced, and an older time is a late duplicate. With 500
    // stored, a request of 400 is ignored and one of 600 replaces the connection.
    if (st == ConnectionState::Outgoing || connect_time < s.connect_time) return;
    // The remote side started a new connection: the old one is over.
    bool was_connected = st == ConnectionState::Connected;
    // Set under the lock, so another thread already holding this peer stops at its state check
    // once it gets the mutex.
    SetState(s, ConnectionState::Disconnected);
    lock.unlock();
    RemovePeer(existing);
    if (was_connected) PushDisconnect(ctx, existing, DisconnectReason::Reconnect);
  }
  ConnectionRequestPtr request;
  {
    std::lock_guard lock(requests_mutex_);
    auto it = requests_.find(from);
    if (it != requests_.end()) {
      if (it->second->connect_time_ >= connect_time) return;  // a repeat of one being answered
      it->second->TryAnswer();
      requests_.erase(it);
    }
    // Checked after the erase, so a newer request replacing its predecessor does not compete with
    // it for a place. Without the max, a setting of -1 would become a huge unsigned limit; with
    // it, the limit is 0 and every request is dropped.
    if (requests_.size() >= static_cast<std::size_t>(std::max(0, settings.MaxPendingConnectionRequests)))
      return;
    request.reset(
        new ConnectionRequest(shared_from_this(), from, connect_time, v.connection_number, v.bytes));
    request->created_us_ = Now();
    requests_.emplace(from, request);
  }
  NetEvent ev;
  ev.type = NetEvent::Type::Request;
  ev.request = std::move(request);
  ctx.events.push_back(std::move(ev));
}

// No peer state exists here, so the reply echoes the packet's own connection number.
void ManagerCore::OnStrayDisconnect(ThreadContext& ctx, const NetEndPoint& from, const PacketView& v) {
  // Ends the other side's retries for a connection already gone here.
  std::uint8_t ok = MakeHeader(PacketKind::ShutdownOk, v.connection_number);
  ctx.sender.Begin(from, kInitialMtu);
  ctx.sender.Add(&ok, 1);
}

ManagerCore::Verdict ManagerCore::OnConnectAccept(ThreadContext& ctx, const Inbound& in) {
  PeerState& s = in.s;
  // A repeated accept finds the state already Connected and stops here, so the Connect event is
  // raised once per attempt.
  if (in.state != ConnectionState::Outgoing || ReadConnectAccept(in.Bytes()).connect_time != s.connect_time)
    return Verdict::Keep;
  // This route is not connected-only, so ProcessPacket left the time alone; a stale value could
  // make UpdatePeer time the new connection out.
  s.last_received_us = in.now;
  s.control_packet.reset();
  // An override fixes the MTU within the allowed range, and UpdatePeer then sends no probes.
  if (settings.MtuOverride > 0) s.mtu = std::clamp(settings.MtuOverride, kInitialMtu, kMaxMtu);
  SetState(s, ConnectionState::Connected);
  NetEvent ev;
  ev.type = NetEvent::Type::Connect;
  ev.peer = in.peer;
  ctx.events.push_back(std::move(ev));
  return Verdict::Keep;
}

ManagerCore::Verdict ManagerCore::OnReject(ThreadContext& ctx, const Inbound& in) {
  // The connect time ties the rejection to the current attempt; one meant for an earlier attempt
  // changes nothing.
  if (in.state != ConnectionState::Outgoing || ReadConnectTime(in.Bytes()) != in.s.connect_time)
    return Verdict::Keep;
  SetState(in.s, ConnectionState::Disconnected);
  PushDisconnect(ctx, in.peer, DisconnectReason::ConnectionRejected, pool.Copy(in.Bytes(), in.Size()),
                 kDisconnectHeaderSize);
  return Verdict::End;
}

ManagerCore::Verdict ManagerCore::OnDisconnect(ThreadContext& ctx, const Inbound& in) {
  PeerState& s = in.s;
  if (ReadConnectTime(in.Bytes()) != s.connect_time) return Verdict::Keep;
  std::uint8_t ok = MakeHeader(PacketKind::ShutdownOk, s.connection_number);
  ctx.sender.Begin(in.from, kInitialMtu);
  ctx.sender.Add(&ok, 1);
  SetState(s, ConnectionState::Disconnected);
  // If this side had already asked to shut down, the peer goes without a disconnect event, as when
  // UpdatePeer's shutdown wait runs out.
  if (in.state != ConnectionState::ShutdownRequested) {
    PushDisconnect(ctx, in.peer, DisconnectReason::RemoteConnectionClose, pool.Copy(in.Bytes(), in.Size()),
                   kDisconnectHeaderSize);
  }
  return Verdict::End;
}

ManagerCore::Verdict ManagerCore::OnShutdownOk(ThreadContext&, const Inbound& in) {
  if (in.state != ConnectionState::ShutdownRequested) return Verdict::Keep;
  SetState(in.s, ConnectionState::Disconnected);
  return Verdict::End;
}

// ---------------------------------------------------------------- connected peers

ManagerCore::Verdict ManagerCore::OnUnreliable(ThreadContext& ctx, const Inbound& in) {
  PeerState& s = in.s;
  int size = in.Size();
  if (!settings.UnsyncedEvents) {
    // Over the limit the packet is dropped and the connection stays, as unreliable data may be
    // lost. With a limit of 1000 and 900 queued, 200 more bytes are refused.
    if (s.queued_bytes.load(std::memory_order_relaxed) + size > settings.MaxPeerReceiveBufferBytes)
      return Verdict::Keep;
    s.queued_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  NetEvent ev;
  ev.type = NetEvent::Type::Receive;
  ev.peer = in.peer;
  ev.raw = in.Bytes();
  ev.raw_size = size;
  ev.offset = kUnreliableHeaderSize;
  ev.channel = 0;
  ev.method = DeliveryMethod::Unreliable;
  ctx.events.push_back(std::move(ev));
  return Verdict::Keep;
}

ManagerCore::Verdict ManagerCore::OnPing(ThreadContext& ctx, const Inbound& in) {
  std::uint8_t pong[kPingSize];
  int size = WritePing(pong, PacketKind::Pong, in.s.connection_number, ReadPingSequence(in.Bytes()));
  ctx.sender.Begin(in.from, in.s.mtu);
  ctx.sender.Add(pong, size);
  return Verdict::Keep;
}

ManagerCore::Verdict ManagerCore::OnPong(ThreadContext&, const Inbound& in) {
  PeerState& s = in.s;
  // Only the latest ping counts, and clearing ping_sent_us keeps a duplicate pong from giving a
  // second sample. Ping 7 sent at 1,000,000 and answered at 1,040,000 yields 40,000 µs; once ping
  // 8 is out, a late pong 7 is ignored.
  if (s.ping_sent_us != 0 && ReadPingSequence(in.Bytes()) == s.ping_seq) {
    OnRttSample(s, in.now - s.ping_sent_us);
    s.ping_sent_us = 0;
  }
  return Verdict::Keep;
}

ManagerCore::Verdict ManagerCore::OnMtuCheck(ThreadContext& ctx, const Inbound& in) {
  int mtu = ReadMtuSize(in.Bytes());
  // The stated size must equal the bytes that arrived, so an MtuOk confirms that a packet of that
  // size got through whole.
  if (mtu != in.Size() || mtu < kInitialMtu || mtu > kMaxMtu) return Verdict::Keep;
  std::uint8_t ok[kMtuOkSize];
  int size = WriteMtu(ok, PacketKind::MtuOk, in.s.connection_number, mtu);
  ctx.sender.Begin(in.from, in.s.mtu);
  ctx.sender.Add(ok, size);
  return Verdict::Keep;
}

ManagerCore::Verdict ManagerCore::OnMtuOk(ThreadContext&, const Inbound& in) {
  PeerState& s = in.s;
  int mtu = ReadMtuSize(in.Bytes());
  // Only the candidate just above the current one is accepted, so the MTU climbs one step at a
  // time and a duplicate answer does nothing. The bound is tested before the array is read.
  if (!s.mtu_done && s.mtu_index + 1 < kMtuCount && mtu == kMtuCandidates[s.mtu_index + 1]) {
    ++s.mtu_index;
    s.mtu = mtu;
    // The next size gets its full number of attempts, and a zero probe time lets it go out without
    // waiting for the interval.
    s.mtu_attempts = 0;
    s.mtu_last_probe_us = 0;
    if (s.mtu_index + 1 >= kMtuCount) s.mtu_done = true;
  }
  return Verdict::Keep;
}

}  // namespace halvern::transport::detail
