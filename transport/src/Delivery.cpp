// Delivery on the receiving side: the receive window per channel and
// method, ordering (the early buffer), reassembly of fragments, and the
// memory bounds on what a peer can make us hold.
#include <cstring>

#include "ManagerCore.hpp"

namespace halvern::transport::detail {
namespace {

constexpr int kMaxReassemblies = 128;
constexpr int kReassemblyOverhead = 256;  // bytes charged per open reassembly
constexpr std::size_t kKeptParts = kReassemblyOverhead / sizeof(PacketPtr);  // a closed slot's array

}  // namespace

bool ManagerCore::ChargeReceive(PeerState& s, std::int64_t bytes, bool enforce) noexcept {
  if (!enforce) {
    receive_buffer_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    s.buffered_bytes += bytes;
    return true;
  }
  if (s.buffered_bytes + bytes > settings.MaxPeerReceiveBufferBytes) return false;
  // Taken only when it fits: the total never passes the bound, not even for
  // a moment another receive thread or a reader could see.
  std::int64_t total = receive_buffer_bytes_.load(std::memory_order_relaxed);
  do {
    if (total + bytes > settings.MaxReceiveBufferBytes) return false;
  } while (!receive_buffer_bytes_.compare_exchange_weak(total, total + bytes, std::memory_order_relaxed));
  s.buffered_bytes += bytes;
  return true;
}

bool ManagerCore::HasReceiveRoom(const PeerState& s, std::int64_t bytes) const noexcept {
  return s.buffered_bytes + bytes <= settings.MaxPeerReceiveBufferBytes &&
         receive_buffer_bytes_.load(std::memory_order_relaxed) + bytes <= settings.MaxReceiveBufferBytes;
}

void ManagerCore::ReleaseReceive(PeerState& s, std::int64_t bytes) noexcept {
  s.buffered_bytes -= bytes;
  receive_buffer_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
}

ManagerCore::Verdict ManagerCore::OnChanneled(ThreadContext& ctx, const Inbound& in) {
  TakeChanneled(ctx, in);
  RetryStalled(ctx, in.peer, in.s);
  return Verdict::Keep;
}

void ManagerCore::TakeChanneled(ThreadContext& ctx, const Inbound& in) {
  const NetPeerPtr& peer = in.peer;
  PeerState& s = in.s;
  const std::uint8_t* b = in.Bytes();
  int size = in.Size();
  ChanneledHeader header = ReadChanneled(b);
  std::uint16_t seq = header.sequence;
  Channel* ch = GetChannel(s, header.channel);
  if (!ch) return;
  ch->last_used_us = in.now;
  bool can_fragment =
      ch->method == DeliveryMethod::ReliableOrdered || ch->method == DeliveryMethod::ReliableUnordered;
  if (in.view.fragmented && !can_fragment) return;
  if (ch->method == DeliveryMethod::Sequenced) {
    if (!ch->has_last || SeqDiff(seq, ch->last_seq) > 0) {
      ch->has_last = true;
      ch->last_seq = seq;
      Deliver(ctx, peer, s, *ch, b, size, true);
    }
    return;
  }
  int rel = SeqDiff(seq, ch->remote_window_start);
  if (rel < 0) {  // already delivered: our ack was lost
    AckLater(ctx, peer, s, *ch, true);
    return;
  }
  if (rel >= kWindowSize) return;
  std::size_t idx = seq % kWindowSize;
  if (ch->received[idx]) {
    AckLater(ctx, peer, s, *ch, true);
    return;
  }
  bool gap = rel != 0;  // acked at once, so that the sender learns of the hole
  if (ch->method == DeliveryMethod::ReliableOrdered) {
    if (rel != 0) {
      if (!ChargeReceive(s, Packet::FootprintOf(size), true)) return;
      ch->GrowEarly(rel);
      ch->Early(seq) = pool.Copy(b, size);
      ch->received[idx] = true;
      ++ch->received_count;
    } else {
      if (!Deliver(ctx, peer, s, *ch, b, size, true)) return;
      ++ch->remote_window_start;
      if (DrainEarly(ctx, peer, s, *ch)) gap = true;
    }
  } else {
    if (ch->method == DeliveryMethod::ReliableSequenced) {
      if (!ch->has_last || SeqDiff(seq, ch->last_seq) > 0) {
        if (!Deliver(ctx, peer, s, *ch, b, size, true)) return;
        ch->has_last = true;
        ch->last_seq = seq;
      }
    } else if (!Deliver(ctx, peer, s, *ch, b, size, true)) {
      return;
    }
    ch->received[idx] = true;
    ++ch->received_count;
    while (ch->received[ch->remote_window_start % kWindowSize]) {
      ch->received[ch->remote_window_start % kWindowSize] = false;
      --ch->received_count;
      ++ch->remote_window_start;
    }
  }
  AckLater(ctx, peer, s, *ch, gap);
}

bool ManagerCore::DrainEarly(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch) {
  bool drained = false;
  for (;;) {
    std::size_t i = ch.remote_window_start % kWindowSize;
    if (!ch.received[i]) break;
    PacketPtr& p = ch.Early(ch.remote_window_start);
    int size = p->size;
    std::int64_t footprint = p->Footprint();
    // These packets were acknowledged when they came: a fragment whose
    // reassembly finds no free slot stays here until one frees. What the
    // delivery charges takes the place of the packet's own charge, so the
    // two are never counted at once.
    ReleaseReceive(s, footprint);
    if (!Deliver(ctx, peer, s, ch, p->Bytes(), size, false, &p)) {
      ChargeReceive(s, footprint, false);
      ch.stalled = true;
      return drained;
    }
    p.reset();
    ch.received[i] = false;
    --ch.received_count;
    ++ch.remote_window_start;
    drained = true;
  }
  ch.stalled = false;
  return drained;
}

void ManagerCore::RetryStalled(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s) {
  while (s.reassembly_freed) {
    s.reassembly_freed = false;
    for (auto& chp : s.channels) {
      if (chp && chp->stalled && DrainEarly(ctx, peer, s, *chp)) AckLater(ctx, peer, s, *chp, true);
    }
  }
}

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

bool ManagerCore::DeliverFragment(ThreadContext& ctx, const NetPeerPtr& peer, PeerState& s, Channel& ch,
                                  const std::uint8_t* bytes, int length, bool enforce_cap) {
  // A malformed fragment is consumed and dropped. One that does not fit the
  // memory bound or finds no free slot is refused: a fresh packet is then
  // not acknowledged (it comes again), a held one stays in the early buffer.
  constexpr int kHeader = kChanneledHeaderSize + kFragmentHeaderSize;
  auto [id, part, total] = ReadFragment(bytes);
  int payload = length - kHeader;
  if (total == 0 || part >= total || payload <= 0) return true;
  int max_parts = settings.MaxFragmentedMessageSize / (kInitialMtu - kHeader) + 1;
  if (total > max_parts) return true;
  Reassembly* r = nullptr;
  Reassembly* free_slot = nullptr;
  for (auto& candidate : s.reassemblies) {
    if (candidate.active && candidate.channel == ch.id && candidate.id == id) {
      r = &candidate;
      break;
    }
    if (!candidate.active && !free_slot) free_slot = &candidate;
  }
  std::int64_t slot_cost = kReassemblyOverhead + static_cast<std::int64_t>(total) * sizeof(PacketPtr);
  if (!r) {
    if (!free_slot && s.reassemblies.size() >= kMaxReassemblies) return false;
    // Room for the slot and this part, so that a slot is never opened empty
    // (the part is charged below).
    if (enforce_cap && !HasReceiveRoom(s, slot_cost + payload)) return false;
    if (!ChargeReceive(s, slot_cost, enforce_cap)) return false;
    if (!free_slot) {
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
  }
  if (r->total != total || r->parts[part]) return true;
  auto release = [&] {
    ReleaseReceive(s, r->bytes + slot_cost);
    // The array is as long as the message has parts and no longer charged:
    // a short one stays for the slot's next message (within the slot's
    // overhead), a long one goes, or every slot a peer ever used would hold
    // one uncounted.
    if (r->parts.capacity() > kKeptParts) {
      std::vector<PacketPtr>().swap(r->parts);
    } else {
      r->parts.clear();
    }
    r->active = false;
    s.reassembly_freed = true;
  };
  if (r->bytes + payload > settings.MaxFragmentedMessageSize) {
    release();
    return true;
  }
  if (!ChargeReceive(s, payload, enforce_cap)) return false;
  r->parts[part] = pool.Copy(bytes + kHeader, payload);
  r->bytes += payload;
  ++r->received;
  if (r->received < r->total) return true;
  PacketPtr message = pool.Get(r->bytes);
  int offset = 0;
  for (auto& p : r->parts) {
    std::memcpy(message->Bytes() + offset, p->Bytes(), static_cast<std::size_t>(p->size));
    offset += p->size;
  }
  release();
  if (!settings.UnsyncedEvents) s.queued_bytes.fetch_add(message->size, std::memory_order_relaxed);
  NetEvent ev;
  ev.type = NetEvent::Type::Receive;
  ev.peer = peer;
  ev.packet = std::move(message);
  ev.offset = 0;
  ev.channel = static_cast<std::uint8_t>(ch.id / 4);
  ev.method = ch.method;
  ctx.events.push_back(std::move(ev));
  return true;
}

}  // namespace halvern::transport::detail
