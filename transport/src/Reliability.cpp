// Reliability: the logic thread's per-peer update (connecting, shutting
// down, time-outs, pings, MTU probes), the sending window, acks in both
// directions, resends and the round-trip estimate.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "HandlerErrors.hpp"
#include "ManagerCore.hpp"

namespace halvern::transport::detail {
namespace {

constexpr int kMtuProbeAttempts = 5;
constexpr std::int64_t kMtuProbeIntervalUs = 100'000;
constexpr std::int64_t kShutdownResendUs = 200'000;
constexpr int kImmediateAckCount = 128;
constexpr int kReorderThreshold = 3;                // later packets acknowledged before a hole counts as lost
constexpr std::int64_t kIdleReleaseUs = 1'000'000;  // a channel unused this long gives its arrays back

}  // namespace

bool ManagerCore::UpdatePeer(ThreadContext& ctx, const NetPeerPtr& peer, std::int64_t now) {
  PeerState& s = *peer->state_;
  ctx.sender.MakeRoom();
  std::lock_guard lock(s.mutex);
  s.ready = false;
  auto st = s.state.load();
  Sender& out = ctx.sender;
  out.Begin(peer->EndPoint(), s.mtu);
  auto remove = [&](bool raise, DisconnectReason reason, int error) {
    SetState(s, ConnectionState::Disconnected);
    ctx.removals.push_back(ThreadContext::Removal{peer, raise, reason, error});
  };
  switch (st) {
    case ConnectionState::Outgoing:
      if (now - s.last_attempt_us >= settings.ReconnectDelay * 1000ll) {
        if (s.connect_attempts >= settings.MaxConnectAttempts || !s.control_packet) {
          remove(true, DisconnectReason::ConnectionFailed, 0);
          return false;
        }
        out.Add(s.control_packet->Bytes(), s.control_packet->size, false);
        ++s.connect_attempts;
        s.last_attempt_us = now;
      }
      return false;
    case ConnectionState::ShutdownRequested:
      if (now - s.shutdown_started_us >= settings.DisconnectTimeout * 1000ll || !s.control_packet) {
        remove(false, DisconnectReason::DisconnectPeerCalled, 0);
      } else if (now - s.last_attempt_us >= kShutdownResendUs) {
        out.Add(s.control_packet->Bytes(), s.control_packet->size, false);
        s.last_attempt_us = now;
      }
      return false;
    case ConnectionState::Connected:
      break;
    default:
      return false;
  }
  if (int error = s.unreachable_error.exchange(0); error != 0) {
    remove(true,
           error == ENETUNREACH ? DisconnectReason::NetworkUnreachable : DisconnectReason::HostUnreachable,
           error);
    return false;
  }
  if (s.backlog_exceeded || s.send_queue_bytes > settings.MaxPeerSendQueueBytes) {
    ReportBacklogDisconnect(peer->Id(), settings.MaxPeerSendQueueBytes);
    remove(true, DisconnectReason::Timeout, 0);
    return false;
  }
  if (now - s.last_received_us.load() > settings.DisconnectTimeout * 1000ll) {
    remove(true, DisconnectReason::Timeout, 0);
    return false;
  }
  if (now - s.last_ping_us >= settings.PingInterval * 1000ll) {
    std::uint8_t ping[kPingSize];
    int size = WritePing(ping, PacketKind::Ping, s.connection_number, ++s.ping_seq);
    s.ping_sent_us = now;
    s.last_ping_us = now;
    out.Add(ping, size);
  }
  if (settings.MtuDiscovery && settings.MtuOverride <= 0 && !s.mtu_done &&
      now - s.mtu_last_probe_us >= kMtuProbeIntervalUs) {
    if (s.mtu_attempts >= kMtuProbeAttempts || s.mtu_index + 1 >= kMtuCount) {
      s.mtu_done = true;
    } else {
      thread_local std::array<std::uint8_t, kMaxDatagram> probe{};
      int size = kMtuCandidates[s.mtu_index + 1];
      WriteMtu(probe.data(), PacketKind::MtuCheck, s.connection_number, size);
      out.Add(probe.data(), size, false);
      ++s.mtu_attempts;
      s.mtu_last_probe_us = now;
    }
  }
  const bool more = WriteChannels(out, s, now, true);
  if (now - s.last_idle_sweep_us >= kIdleReleaseUs) {
    s.last_idle_sweep_us = now;
    ReleaseIdle(s, now);
  }
  return more;
}

void ManagerCore::DrainPeer(ThreadContext& ctx, const NetPeerPtr& peer, std::int64_t now) {
  PeerState& s = *peer->state_;
  for (bool more = true; more;) {
    ctx.sender.Flush();
    std::lock_guard lock(s.mutex);
    if (s.state.load() != ConnectionState::Connected) return;
    ctx.sender.Begin(peer->EndPoint(), s.mtu);
    more = WriteChannels(ctx.sender, s, now, true);
  }
}

void ManagerCore::ReleaseIdle(PeerState& s, std::int64_t now) {
  for (auto& chp : s.channels) {
    if (chp && now - chp->last_used_us >= kIdleReleaseUs) chp->ReleaseIdle();
  }
  if (now - s.unreliable_used_us >= kIdleReleaseUs) s.unreliable.Release();
  if (std::none_of(s.reassemblies.begin(), s.reassemblies.end(),
                   [](const Reassembly& r) { return r.active; }))
    std::vector<Reassembly>().swap(s.reassemblies);
}

Channel* ManagerCore::GetChannel(PeerState& s, std::uint8_t channel_byte) {
  std::size_t index = channel_byte;
  if (index >= s.channels.size()) return nullptr;
  auto& slot = s.channels[index];
  if (!slot) {
    slot = std::make_unique<Channel>();
    slot->id = channel_byte;
    slot->method = static_cast<DeliveryMethod>(channel_byte & 3);
    slot->reliable = IsReliable(slot->method);
  }
  return slot.get();
}

void ManagerCore::MarkReady(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s) {
  if (s.ready) return;
  s.ready = true;
  ctx.ready_peers.push_back(peer);
}

void ManagerCore::MarkFlush(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s) {
  if (s.in_flush_list) return;
  s.in_flush_list = true;
  ctx.flush_peers.push_back(peer);
}

void ManagerCore::AckLater(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch, bool now) {
  ch.ack_pending = true;
  if (now || ++ch.unacked >= kImmediateAckCount) MarkFlush(ctx, peer, s);
}

ManagerCore::Verdict ManagerCore::OnAck(ThreadContext& ctx, const Inbound& in) {
  PeerState& s = in.s;
  AckFields ack = ReadAck(in.view.bytes);
  if (ack.channel >= s.channels.size() || !s.channels[ack.channel]) return Verdict::Keep;
  Channel& ch = *s.channels[ack.channel];
  if (!ch.reliable || ch.sent.empty()) return Verdict::Keep;
  std::uint16_t start = ack.window_start;
  const std::uint8_t* bits = ack.bits.data();
  const int bit_count = static_cast<int>(ack.bits.size()) * 8;  // bits left out are zero
  std::int64_t now = in.now;
  int in_flight = ch.InFlight();
  bool was_blocked = in_flight >= ch.SendWindow();
  int highest = -1;
  std::int64_t latest_acked_sent = 0;
  std::int64_t newest_first_sent = 0;
  // Nothing past the ack's last bit can be acknowledged by it.
  const int reach = std::min(in_flight, std::max(0, SeqDiff(start, ch.local_window_start) + bit_count));
  for (int i = 0; i < reach; ++i) {
    std::uint16_t seq = static_cast<std::uint16_t>(ch.local_window_start + i);
    SentSlot& slot = ch.Sent(seq);
    if (!slot.packet) continue;
    int rel = SeqDiff(seq, start);
    bool acked = rel < 0 || (rel < bit_count && ((bits[rel >> 3] >> (rel & 7)) & 1));
    if (!acked) continue;
    highest = i;
    latest_acked_sent = std::max(latest_acked_sent, slot.sent_us);
    if (!slot.resent) newest_first_sent = std::max(newest_first_sent, slot.first_sent_us);
    s.send_queue_bytes -= slot.packet.Footprint();
    ctx.drops.Drop(slot.packet.body);
  }
  // One round-trip sample per ack: the newest packet it covers that was sent once.
  if (newest_first_sent > 0) OnRttSample(s, now - newest_first_sent);
  std::uint16_t old_start = ch.local_window_start;
  while (SeqDiff(ch.local_seq, ch.local_window_start) > 0 && !ch.Sent(ch.local_window_start).packet) {
    ++ch.local_window_start;
  }
  if (highest >= 0) {
    // A hole is taken as lost and resent at once instead of waiting for the
    // time-out when a packet sent clearly after it (the margin allows for
    // some reordering) has now been acknowledged, or when three packets
    // after it in sequence, sent no later than what this ack covers, have
    // (packets of one pass share a send time).
    std::int64_t margin = s.srtt_us.load() / 4;
    int acked_after = 0;
    for (int i = highest; i >= SeqDiff(ch.local_window_start, old_start); --i) {
      SentSlot& slot = ch.Sent(static_cast<std::uint16_t>(old_start + i));
      if (!slot.packet) {
        ++acked_after;
        continue;
      }
      if (slot.sent_us == 0) continue;
      bool late = slot.sent_us + margin < latest_acked_sent;
      bool overtaken = acked_after >= kReorderThreshold && slot.sent_us <= latest_acked_sent;
      if (!late && !overtaken) continue;
      slot.sent_us = 0;  // due: the logic thread resends it on its next pass
      ++ch.due;
      ch.next_resend_scan_us = 0;
      MarkReady(ctx, in.peer, s);
    }
  }

  // Only the logic thread sends a peer's data, so that its packets leave in
  // sequence order. An ack that opens a full window lets this peer send at
  // once; otherwise queued messages wait for the next flush or step.
  if (was_blocked && !ch.queue.Empty() && ch.InFlight() < ch.SendWindow()) MarkReady(ctx, in.peer, s);
  return Verdict::Keep;
}

ManagerCore::Verdict ManagerCore::OnAckRequest(ThreadContext& ctx, const Inbound& in) {
  std::uint8_t channel = ReadAckRequest(in.Bytes());
  PeerState& s = in.s;
  if (channel < s.channels.size() && s.channels[channel])
    AckLater(ctx, in.peer, s, *s.channels[channel], true);
  return Verdict::Keep;
}

void ManagerCore::OnRttSample(PeerState& s, std::int64_t sample_us) {
  if (sample_us < 0) return;
  if (!s.has_rtt) {
    s.has_rtt = true;
    s.srtt_us = sample_us;
    s.rttvar_us = sample_us / 2;
    return;
  }
  std::int64_t srtt = s.srtt_us.load();
  s.rttvar_us = (3 * s.rttvar_us + std::abs(srtt - sample_us)) / 4;
  s.srtt_us = (7 * srtt + sample_us) / 8;
}

std::int64_t ManagerCore::ResendDelay(const PeerState& s) const noexcept {
  std::int64_t rto = 2 * s.srtt_us.load() + 4 * s.rttvar_us;
  return std::clamp<std::int64_t>(rto, 5'000, 2'000'000);
}

void ManagerCore::WriteAck(Sender& out, PeerState& s, Channel& ch) {
  std::array<std::uint8_t, kAckSize> ack{};
  int size = WriteAckHeader(ack.data(), s.connection_number, ch.id, ch.remote_window_start);
  std::uint8_t* bits = AckBits(ack.data());
  std::size_t base = ch.remote_window_start % kWindowSize;
  for (int i = 0, left = ch.received_count; i < kWindowSize && left > 0; ++i) {
    if (ch.received[(base + static_cast<std::size_t>(i)) % kWindowSize]) {
      bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] | (1 << (i & 7)));
      size = kAckHeaderSize + (i >> 3) + 1;
      --left;
    }
  }
  out.Add(ack.data(), size);
  ch.unacked = 0;
}

bool ManagerCore::WriteChannels(Sender& out, PeerState& s, std::int64_t now, bool data) {
  if (!data) {
    for (auto& chp : s.channels)
      if (chp) WritePendingAck(out, s, *chp);
    return false;
  }
  // Data stops where the batch is full (HasRoom): each step reports whether
  // it stopped for room, and the caller sends the batch after letting go of
  // the lock and calls again for the rest.
  bool more = WriteUnreliableQueue(out, s, now);
  const std::int64_t rto = ResendDelay(s);
  for (auto& chp : s.channels) {
    if (!chp) continue;
    Channel& ch = *chp;
    WritePendingAck(out, s, ch);
    if (ch.method == DeliveryMethod::Sequenced) {
      more = WriteSequenced(out, s, ch, now) || more;
      continue;
    }
    if (!ch.reliable) continue;
    if (now >= ch.epoch_end_us) ch.EndEpoch(now, s.srtt_us.load(std::memory_order_relaxed));
    more = WriteResends(out, s, ch, now, rto) || more;
    more = WriteNewReliable(out, s, ch, now) || more;
  }
  return more;
}

void ManagerCore::WritePendingAck(Sender& out, PeerState& s, Channel& ch) {
  if (!ch.ack_pending) return;
  WriteAck(out, s, ch);
  ch.ack_pending = false;
}

bool ManagerCore::WriteUnreliableQueue(Sender& out, PeerState& s, std::int64_t now) {
  if (!s.unreliable.Empty()) s.unreliable_used_us = now;
  while (!s.unreliable.Empty()) {
    if (!out.HasRoom(s.unreliable.Front().Size())) return true;
    OutPacket p = s.unreliable.Pop();
    s.unreliable_bytes -= p.Footprint();
    out.Add(p);
  }
  return false;
}

bool ManagerCore::WriteSequenced(Sender& out, PeerState& s, Channel& ch, std::int64_t now) {
  if (!ch.queue.Empty()) ch.last_used_us = now;
  while (!ch.queue.Empty()) {
    if (!out.HasRoom(ch.queue.Front().Size())) return true;
    OutPacket p = ch.queue.Pop();
    s.unreliable_bytes -= p.Footprint();
    WriteSequence(p.header.data(), ch.local_seq++);
    out.Add(p);
  }
  return false;
}

bool ManagerCore::WriteResends(Sender& out, PeerState& s, Channel& ch, std::int64_t now, std::int64_t rto) {
  if (ch.sent.empty() || now < ch.next_resend_scan_us) return false;
  ch.next_resend_scan_us = now + std::max<std::int64_t>(rto / 4, 1000);
  // Packets found lost from acks (sent time cleared) all go again. Of
  // those merely timed out only the oldest does, with an ack request:
  // the answer tells which of the rest are really missing, so a late ack
  // does not cost a whole window of duplicates.
  // Packets sent once are in send order, so the scan ends at the first
  // of them not timed out, once every due packet has been found.
  const int in_flight = ch.InFlight();
  int due_left = ch.due;
  bool probed = false;
  bool room = true;
  for (int i = 0; i < in_flight; ++i) {
    SentSlot& slot = ch.Sent(static_cast<std::uint16_t>(ch.local_window_start + i));
    if (!slot.packet) continue;
    const bool due = slot.sent_us == 0;
    if (!due && now - slot.sent_us < rto) {
      if (!slot.resent && due_left <= 0) break;
      continue;
    }
    if (!out.HasRoom(slot.packet.Size())) {
      room = false;  // the rest on the next call, after the batch has gone
      break;
    }
    if (due) {
      --due_left;
    } else if (probed) {
      if (due_left <= 0) break;
      continue;
    } else {
      probed = true;
    }
    out.Add(slot.packet);
    slot.sent_us = now;
    slot.resent = true;
    ++ch.epoch_lost;
    if (settings.EnableStatistics) statistics.AddPacketLoss(1);
  }
  if (room) {
    ch.due = 0;  // every one was found (a count too high only made the scan complete)
  } else {
    ch.due = std::max(0, due_left);
    ch.next_resend_scan_us = 0;
  }
  if (probed) AddAckRequest(out, s, ch);
  return !room;
}

bool ManagerCore::WriteNewReliable(Sender& out, PeerState& s, Channel& ch, std::int64_t now) {
  bool sent_new = false;
  bool stopped = false;
  const int window = ch.SendWindow();
  while (!ch.queue.Empty() && ch.InFlight() < window) {
    if (!out.HasRoom(ch.queue.Front().Size())) {
      stopped = true;
      break;
    }
    ch.GrowSent();
    SentSlot& slot = ch.Sent(ch.local_seq);
    slot.packet = ch.queue.Pop();
    WriteSequence(slot.packet.header.data(), ch.local_seq);
    slot.sent_us = slot.first_sent_us = now;
    slot.resent = false;
    ++ch.local_seq;
    out.Add(slot.packet);
    sent_new = true;
    ++ch.epoch_sent;
  }
  if (sent_new) ch.last_used_us = now;
  if (!ch.queue.Empty()) ch.window_limited = true;
  // Acks are normally deferred to ride with the receiver's own traffic; a
  // sender whose window is filling asks for one at once so that it does
  // not stall.
  if (sent_new && !stopped && (!ch.queue.Empty() || ch.InFlight() >= window / 2)) AddAckRequest(out, s, ch);
  return stopped;
}

void ManagerCore::AddAckRequest(Sender& out, const PeerState& s, const Channel& ch) {
  std::uint8_t request[kAckRequestSize];
  out.Add(request, WriteAckRequest(request, s.connection_number, ch.id));
}

void ManagerCore::FinishBatch(ThreadContext& ctx) {
  std::int64_t now = Now();
  for (auto& peer : ctx.flush_peers) {
    PeerState& s = *peer->state_;
    ctx.sender.MakeRoom();
    std::lock_guard lock(s.mutex);
    s.in_flush_list = false;
    if (s.state.load() != ConnectionState::Connected) continue;
    ctx.sender.Begin(peer->EndPoint(), s.mtu);
    WriteChannels(ctx.sender, s, now, false);
  }
  ctx.flush_peers.clear();
  ctx.sender.Flush();
  ctx.drops.Flush();
  if (!ctx.ready_peers.empty()) {
    // Each peer to the logic thread that owns it.
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      auto mine = [&](const NetPeerPtr& peer) { return peer && LaneOf(*peer) == i; };
      if (std::none_of(ctx.ready_peers.begin(), ctx.ready_peers.end(), mine)) continue;
      LogicLane& lane = *lanes_[i];
      {
        std::lock_guard lock(lane.mutex);
        for (auto& peer : ctx.ready_peers)
          if (mine(peer)) lane.ready.push_back(std::move(peer));
        lane.ready_waiting.store(true, std::memory_order_relaxed);
      }
      lane.cv.notify_one();
    }
    ctx.ready_peers.clear();
  }
  Emit(ctx);
}

}  // namespace halvern::transport::detail
