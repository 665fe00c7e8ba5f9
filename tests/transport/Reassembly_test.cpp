// Reassembly under pressure, driven datagram by datagram into a manager that
// has no sockets: a fragment that was acknowledged is never lost, even when
// every reassembly slot is busy at the moment it leaves the early buffer;
// many peers holding messages that never complete are bounded together, and
// what they held goes back when they leave.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CountingHeap.hpp"
#include "ManagerCore.hpp"

namespace halvern::transport {
namespace {

using detail::ManagerCore;
using detail::ThreadContext;

std::vector<std::uint8_t> Channeled(std::uint16_t seq, std::uint8_t channel_byte,
                                    std::vector<std::uint8_t> data) {
  std::vector<std::uint8_t> p = {0x01, 0, 0, channel_byte};
  std::memcpy(p.data() + 1, &seq, 2);
  for (const std::uint8_t b : data) p.push_back(b);
  return p;
}

std::vector<std::uint8_t> Fragment(std::uint16_t seq, std::uint8_t channel_byte, std::uint16_t id,
                                   std::uint16_t part, std::uint16_t total, std::vector<std::uint8_t> data) {
  std::vector<std::uint8_t> p = {0x81, 0, 0, channel_byte, 0, 0, 0, 0, 0, 0};
  std::memcpy(p.data() + 1, &seq, 2);
  std::memcpy(p.data() + 4, &id, 2);
  std::memcpy(p.data() + 6, &part, 2);
  std::memcpy(p.data() + 8, &total, 2);
  for (const std::uint8_t b : data) p.push_back(b);
  return p;
}

// A manager without sockets; peers connect from 127.0.0.1:40000 and up.
struct Receiver {
  explicit Receiver(NetSettings settings = Settings(), int peers = 1) : manager(listener, settings) {
    listener.ConnectionRequestEvent.Add(
        [this](const ConnectionRequestPtr& r) { accepted.push_back(r->Accept()); });
    listener.NetworkReceiveEvent.Add(
        [this](const NetPeerPtr&, NetPacketReader& reader, std::uint8_t, DeliveryMethod method) {
          received.push_back({method, reader.GetRemainingBytes()});
        });
    manager.Core().StartWithoutSockets();
    std::vector<std::uint8_t> request(13);
    request[0] = 0x05;
    std::uint32_t protocol = detail::kProtocolId;
    std::int64_t time = 1;
    std::memcpy(request.data() + 1, &protocol, 4);
    std::memcpy(request.data() + 5, &time, 8);
    for (int i = 0; i < peers; ++i) Feed(request, i);
  }
  static NetSettings Settings() {
    NetSettings s;
    s.UnsyncedEvents = true;
    return s;
  }
  static NetEndPoint From(int peer) { return *NetEndPoint::Parse("127.0.0.1", 40000 + peer); }
  void Feed(const std::vector<std::uint8_t>& datagram, int peer = 0) {
    manager.Core().ProcessDatagram(ctx, From(peer), datagram);
    manager.Core().FinishBatch(ctx);
  }

  EventBasedNetListener listener;
  NetManager manager;
  ThreadContext ctx{manager.Core()};
  std::vector<NetPeerPtr> accepted;
  std::vector<std::pair<DeliveryMethod, std::vector<std::uint8_t>>> received;
};

TEST(ReassemblyTest, AckedOrderedFragmentWaitsForASlotInsteadOfBeingLost) {
  constexpr std::uint8_t kUnordered = 0;  // channel 0, ReliableUnordered
  constexpr std::uint8_t kOrdered = 2;    // channel 0, ReliableOrdered
  Receiver rx;
  ASSERT_EQ(rx.manager.ConnectedPeersCount(), 1);
  // Every reassembly slot is taken by a half-received unordered message.
  constexpr int kSlots = 128;
  for (int i = 0; i < kSlots; ++i) {
    rx.Feed(Fragment(static_cast<std::uint16_t>(i), kUnordered, static_cast<std::uint16_t>(i), 0, 2, {1}));
  }
  // Ordered sequence 1 (a one-part fragmented message) comes ahead of 0 and
  // is held, and acknowledged; then 0 arrives and 1 leaves the early buffer
  // while no slot is free.
  rx.Feed(Fragment(1, kOrdered, 1000, 0, 1, {7, 7, 7}));
  rx.Feed(Channeled(0, kOrdered, {5}));
  ASSERT_EQ(rx.received.size(), 1u);
  EXPECT_EQ(rx.received[0].second, std::vector<std::uint8_t>{5});
  // One unordered message completes and frees its slot: the held fragment
  // takes it and its message is delivered, in order, before anything newer.
  rx.Feed(Fragment(kSlots, kUnordered, 0, 1, 2, {2}));
  rx.Feed(Channeled(2, kOrdered, {9}));
  ASSERT_EQ(rx.received.size(), 4u);
  EXPECT_EQ(rx.received[1].first, DeliveryMethod::ReliableUnordered);
  EXPECT_EQ(rx.received[1].second, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(rx.received[2].first, DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(rx.received[2].second, (std::vector<std::uint8_t>{7, 7, 7}));
  EXPECT_EQ(rx.received[3].second, std::vector<std::uint8_t>{9});
}

// Twenty peers each send every part but the last of message after message
// (unordered, so each fills reassembly slots up to its own bound). Figures
// are the bytes the process's heap holds, counted, not timed.
struct IncompleteFlood {
  static constexpr int kPeers = 20;
  static constexpr int kPerPeerBound = 1 << 20;
  static constexpr int kPartsPerMessage = 16;
  static constexpr int kMessagesPerPeer = 128;  // every reassembly slot

  explicit IncompleteFlood(std::int64_t total_bound) : rx(Settings(total_bound), kPeers) {}
  static NetSettings Settings(std::int64_t total_bound) {
    NetSettings s = Receiver::Settings();
    s.MaxPeerReceiveBufferBytes = kPerPeerBound;
    s.MaxReceiveBufferBytes = total_bound;
    return s;
  }
  // The heap's growth while the peers hold what they sent.
  std::int64_t Hold() {
    const std::vector<std::uint8_t> part(1000, 0x5a);
    baseline = testing::LiveHeapBytes();
    for (int peer = 0; peer < kPeers; ++peer) {
      std::uint16_t seq = 0;
      for (std::uint16_t message = 0; message < kMessagesPerPeer; ++message) {
        for (std::uint16_t i = 0; i + 1 < kPartsPerMessage; ++i) {
          rx.Feed(Fragment(seq++, 0, message, i, kPartsPerMessage, part), peer);
        }
      }
    }
    return testing::LiveHeapBytes() - baseline;
  }
  // The heap's growth, from before the flood, once every peer has gone.
  std::int64_t Leave() {
    for (auto& peer : rx.accepted) rx.manager.Core().Shutdown(peer, {}, true);
    return testing::LiveHeapBytes() - baseline;
  }

  Receiver rx;
  std::int64_t baseline = 0;
};

TEST(ReassemblyTest, IncompleteMessagesOfManyPeersStayWithinTheManagersBound) {
  constexpr std::int64_t kTotalBound = 4 << 20;  // a fifth of what the peers could hold each on their own
  IncompleteFlood flood(kTotalBound);
  ASSERT_EQ(flood.rx.manager.ConnectedPeersCount(), IncompleteFlood::kPeers);
  std::int64_t held = flood.Hold();
  EXPECT_LE(flood.rx.manager.Core().ReceiveBufferBytes(), kTotalBound);
  EXPECT_GT(flood.rx.manager.Core().ReceiveBufferBytes(), kTotalBound - IncompleteFlood::kPerPeerBound);
  // What the heap really holds follows the count: the parts and the slots,
  // plus the per-peer windows and events (well under a megabyte here).
  EXPECT_LE(held, kTotalBound + (1 << 20)) << "the peers held " << held << " bytes";
  flood.Leave();
  EXPECT_EQ(flood.rx.manager.Core().ReceiveBufferBytes(), 0);
}

TEST(ReassemblyTest, WhatPeersHeldGoesBackWhenTheyLeave) {
  IncompleteFlood flood(std::int64_t{1} << 30);  // only the per-peer bound applies
  std::int64_t held = flood.Hold();
  EXPECT_GT(held, IncompleteFlood::kPeers * (IncompleteFlood::kPerPeerBound * 3 / 4));
  std::int64_t kept = flood.Leave();
  EXPECT_EQ(flood.rx.manager.Core().ReceiveBufferBytes(), 0);
  // The packet pool keeps a reserve of one size class for reuse (a few
  // megabytes); the rest of the twenty megabytes goes back to the heap.
  EXPECT_LE(kept, 5 << 20) << "held " << held << " bytes, kept " << kept;
}

// A slot's part array is as long as its message has parts: once the message
// is delivered the slot is no longer charged, so it must not keep a long
// array either (128 slots of the longest messages, kept per peer, would be
// megabytes no bound counts).
TEST(ReassemblyTest, ADeliveredLongMessageLeavesNoPartArrayBehind) {
  constexpr int kSlots = 128;
  constexpr std::uint16_t kParts = 2048;
  Receiver rx;
  const std::int64_t baseline = testing::LiveHeapBytes();
  std::uint16_t seq = 0;
  for (std::uint16_t message = 0; message < kSlots; ++message)
    rx.Feed(Fragment(seq++, 0, message, 0, kParts, {1}));
  for (std::uint16_t message = 0; message < kSlots; ++message)
    for (std::uint16_t part = 1; part < kParts; ++part)
      rx.Feed(Fragment(seq++, 0, message, part, kParts, {1}));
  ASSERT_EQ(rx.received.size(), static_cast<std::size_t>(kSlots));
  EXPECT_EQ(rx.manager.Core().ReceiveBufferBytes(), 0);
  rx.received.clear();
  rx.received.shrink_to_fit();
  // What stays is the pool's reserve of the parts' packets and the peer's
  // windows, well under the two megabytes the arrays would be.
  const std::int64_t kept = testing::LiveHeapBytes() - baseline;
  EXPECT_LE(kept, 1 << 20) << "kept " << kept << " bytes";
}

}  // namespace
}  // namespace halvern::transport
