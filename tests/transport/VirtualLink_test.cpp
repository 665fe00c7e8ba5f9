// Reliability, windows, time-outs, MTU discovery and reconnects over the
// virtual link: exact link conditions, a fake clock, no sockets or sleeps.
#include "VirtualLink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <numeric>
#include <set>

namespace halvern::transport {
namespace {

using testing::Bytes;
using testing::LinkRule;
using testing::VirtualLink;
using testing::Way;

NetDataWriter Message(std::uint32_t n, int size = 16) {
  NetDataWriter w;
  w.Put(n);
  while (w.Length() < size) w.Put(static_cast<std::uint8_t>(n * 7 + w.Length()));
  return w;
}

std::vector<std::uint32_t> Numbers(const std::vector<testing::Received>& received) {
  std::vector<std::uint32_t> out;
  for (const auto& m : received) {
    NetDataReader r(m.data);
    out.push_back(r.GetUInt());
  }
  return out;
}

// Calls f(packet) for each packet of a datagram (merged or not).
template <class F>
void ForEachPacket(std::span<const std::uint8_t> d, F&& f) {
  if (d.empty()) return;
  if ((d[0] & 0x1F) != static_cast<int>(detail::PacketKind::Merged)) {
    f(d);
    return;
  }
  detail::ForEachMerged(d, f);
}

struct LossCase {
  const char* name;
  std::vector<LinkRule> table;
  int loss_percent;
};

class ResendTest : public ::testing::TestWithParam<LossCase> {};

// Whatever the link loses or reorders, reliable-ordered messages all arrive,
// once, in order; what was lost was resent.
TEST_P(ResendTest, ReliableOrderedSurvivesTheLink) {
  VirtualLink link;
  auto peer = link.Connect();
  ASSERT_TRUE(peer);
  link.table = GetParam().table;
  for (auto& rule : link.table) {  // rows count from the first datagram after connecting
    rule.first += static_cast<int>(link.sent[static_cast<int>(rule.way)]);
    if (rule.last != INT_MAX) rule.last += static_cast<int>(link.sent[static_cast<int>(rule.way)]);
  }
  link.loss_percent = GetParam().loss_percent;
  constexpr std::uint32_t kCount = 400;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    peer->Send(Message(i), DeliveryMethod::ReliableOrdered);
    if (i % 10 == 9) link.Step();
  }
  ASSERT_TRUE(link.RunUntil([&] { return link.a.received.size() >= kCount; }, 20'000));
  link.RunFor(500);  // late duplicates would show now
  std::vector<std::uint32_t> all(kCount);
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(Numbers(link.a.received), all);
  for (const auto& m : link.a.received) EXPECT_EQ(m.data.size(), 16u);
  if (link.dropped[static_cast<int>(Way::BtoA)] > 0) {
    EXPECT_GT(link.b.manager->Statistics().PacketLoss(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, ResendTest,
    ::testing::Values(
        LossCase{"NoLoss", {}, 0}, LossCase{"BurstOfData", {{Way::BtoA, 2, 9}}, 0},
        LossCase{"EveryAckForAWhile", {{Way::AtoB, 0, 30}}, 0},
        LossCase{"Reordered", {{Way::BtoA, 1, 4, false, 20'000}, {Way::BtoA, 10, 10, false, 3'000}}, 0},
        LossCase{"TwentyPercentRandom", {}, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AckWindowTest, InFlightStopsAtTheWindowUntilAcksComeBack) {
  VirtualLink link;
  auto peer = link.Connect();
  ASSERT_TRUE(peer);
  // Every datagram from A (acks included) is lost for a while: B may not run
  // more than a window ahead, and asks for acks as it fills.
  int highest = -1;
  int ack_requests = 0;
  link.on_sent = [&](Way way, std::span<const std::uint8_t> d) {
    if (way != Way::BtoA) return;
    ForEachPacket(d, [&](std::span<const std::uint8_t> p) {
      auto kind = static_cast<detail::PacketKind>(p[0] & 0x1F);
      if (kind == detail::PacketKind::AckRequest) ++ack_requests;
      if (kind == detail::PacketKind::Channeled) {
        std::uint16_t seq;
        std::memcpy(&seq, p.data() + 1, 2);
        highest = std::max<int>(highest, seq);
      }
    });
  };
  link.drop_if = [](Way way, std::span<const std::uint8_t>) { return way == Way::AtoB; };
  constexpr std::uint32_t kCount = 5000;
  for (std::uint32_t i = 0; i < kCount; ++i) peer->Send(Message(i), DeliveryMethod::ReliableOrdered);
  link.RunFor(1000);
  EXPECT_EQ(highest, detail::kWindowSize - 1);
  EXPECT_GT(ack_requests, 0);
  EXPECT_EQ(peer->GetPacketsCountInReliableQueue(0, true), static_cast<int>(kCount));
  EXPECT_EQ(link.a.received.size(), static_cast<std::size_t>(detail::kWindowSize));
  link.drop_if = nullptr;
  ASSERT_TRUE(link.RunUntil([&] { return link.a.received.size() >= kCount; }));
  EXPECT_TRUE(link.RunUntil([&] { return peer->GetPacketsCountInReliableQueue(0, true) == 0; }, 100));
  std::vector<std::uint32_t> all(kCount);
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(Numbers(link.a.received), all);
}

TEST(TimeoutTest, SilentPeerTimesOutAfterTheDisconnectTimeout) {
  NetSettings s = VirtualLink::DefaultSettings();
  s.DisconnectTimeout = 2000;
  VirtualLink link(s, s);
  std::int64_t last_sent = 0;
  bool silent = false;
  link.on_sent = [&](Way way, std::span<const std::uint8_t>) {
    if (way == Way::BtoA && !silent) last_sent = link.Now();
  };
  ASSERT_TRUE(link.Connect());
  link.RunFor(1500);  // past MTU discovery and a ping each way
  silent = true;
  link.drop_if = [](Way way, std::span<const std::uint8_t>) { return way == Way::BtoA; };
  ASSERT_TRUE(link.RunUntil([&] { return !link.a.disconnected.empty(); }, 5000));
  EXPECT_EQ(link.a.disconnected[0].reason, DisconnectReason::Timeout);
  std::int64_t last_heard = last_sent + link.one_way_us;
  double after_ms = static_cast<double>(link.a.disconnected_at_us[0] - last_heard) / 1000;
  EXPECT_GE(after_ms, 2000);
  EXPECT_LE(after_ms, 2002);
  EXPECT_EQ(link.a.manager->ConnectedPeersCount(), 0);
  // B still hears A's pings, so it stays.
  EXPECT_TRUE(link.b.disconnected.empty());
}

TEST(TimeoutTest, ConnectToNobodyFailsAfterTheLastAttempt) {
  NetSettings s = VirtualLink::DefaultSettings();
  s.ReconnectDelay = 100;
  s.MaxConnectAttempts = 4;
  VirtualLink link(s, s);
  link.drop_if = [](Way way, std::span<const std::uint8_t>) { return way == Way::BtoA; };
  std::int64_t start = link.Now();
  link.b.manager->Connect(link.a.address, Bytes({1}));
  ASSERT_TRUE(link.RunUntil([&] { return !link.b.disconnected.empty(); }, 5000));
  EXPECT_EQ(link.b.disconnected[0].reason, DisconnectReason::ConnectionFailed);
  EXPECT_EQ(link.sent[static_cast<int>(Way::BtoA)], 4);  // one request per attempt
  EXPECT_NEAR(static_cast<double>(link.b.disconnected_at_us[0] - start) / 1000, 400, 5);
  EXPECT_EQ(link.b.manager->ConnectedPeersCount(), 0);
}

struct MtuCase {
  int path_mtu;
  int expected;
};

class MtuTest : public ::testing::TestWithParam<MtuCase> {};

TEST_P(MtuTest, DiscoveryClimbsToTheLargestSizeThePathCarries) {
  VirtualLink link;
  link.path_mtu = GetParam().path_mtu;
  auto peer = link.Connect();
  ASSERT_TRUE(peer);
  link.RunFor(3000);  // five attempts of 100 ms per size at most
  EXPECT_EQ(peer->Mtu(), GetParam().expected);
  EXPECT_EQ(link.a.connected[0]->Mtu(), GetParam().expected);
  // The largest single packet now fits the path.
  std::vector<std::uint8_t> full(
      static_cast<std::size_t>(peer->GetMaxSinglePacketSize(DeliveryMethod::Unreliable)), 3);
  peer->Send(full, DeliveryMethod::Unreliable);
  ASSERT_TRUE(link.RunUntil([&] { return !link.a.received.empty(); }, 100));
  EXPECT_EQ(link.a.received[0].data, full);
}

INSTANTIATE_TEST_SUITE_P(Paths, MtuTest,
                         ::testing::Values(MtuCase{1500, 1472}, MtuCase{1432, 1432}, MtuCase{1300, 1232},
                                           MtuCase{1100, 1024}, MtuCase{600, 508}),
                         [](const auto& info) { return std::to_string(info.param.path_mtu); });

// On the virtual link the other side's answer cannot come between the
// call and the first check, as it can on a loaded machine's loopback.
TEST(DisconnectTest, GracefulDisconnectCarriesData) {
  VirtualLink link;
  auto peer = link.Connect();
  ASSERT_TRUE(peer);
  NetDataWriter w;
  w.Put(std::uint8_t{7});
  peer->Disconnect(w);
  EXPECT_EQ(peer->State(), ConnectionState::ShutdownRequested);
  EXPECT_EQ(link.b.manager->ConnectedPeersCount(), 0);
  ASSERT_TRUE(link.RunUntil(
      [&] { return !link.a.disconnected.empty() && link.b.manager->FirstPeer() == nullptr; }, 1000));
  EXPECT_EQ(peer->State(), ConnectionState::Disconnected);
  ASSERT_EQ(link.a.disconnected.size(), 1u);
  EXPECT_EQ(link.a.disconnected[0].reason, DisconnectReason::RemoteConnectionClose);
  EXPECT_EQ(link.a.disconnected[0].data, Bytes({7}));
  ASSERT_EQ(link.b.disconnected.size(), 1u);
  EXPECT_EQ(link.b.disconnected[0].reason, DisconnectReason::DisconnectPeerCalled);
}

TEST(ReconnectTest, ARestartedClientEndsItsOldConnection) {
  VirtualLink link;
  // The first accept is lost: the repeated request gets the same accept.
  link.table = {{Way::AtoB, 0, 0}};
  ASSERT_TRUE(link.Connect(Bytes({1})));
  EXPECT_EQ(link.a.requests.size(), 1u);
  ASSERT_EQ(link.a.connected.size(), 1u);
  int old_id = link.a.connected[0]->Id();
  link.RunFor(100);
  link.RestartB();
  auto peer = link.Connect(Bytes({2}));
  ASSERT_TRUE(peer);
  ASSERT_EQ(link.a.requests.size(), 2u);
  EXPECT_EQ(link.a.requests[1], Bytes({2}));
  ASSERT_EQ(link.a.disconnected.size(), 1u);
  EXPECT_EQ(link.a.disconnected[0].peer_id, old_id);
  EXPECT_EQ(link.a.disconnected[0].reason, DisconnectReason::Reconnect);
  EXPECT_EQ(link.a.manager->ConnectedPeersCount(), 1);
  // The new connection carries data; a request older than it is ignored.
  std::vector<std::uint8_t> stale(13);
  stale[0] = static_cast<std::uint8_t>(5 | (3 << 5));
  std::uint32_t protocol = detail::kProtocolId;
  std::int64_t time = 500;
  std::memcpy(stale.data() + 1, &protocol, 4);
  std::memcpy(stale.data() + 5, &time, 8);
  link.InjectToA(stale);
  peer->Send(Bytes({9}), DeliveryMethod::ReliableOrdered);
  ASSERT_TRUE(link.RunUntil([&] { return !link.a.received.empty(); }, 1000));
  EXPECT_EQ(link.a.received[0].data, Bytes({9}));
  EXPECT_EQ(link.a.requests.size(), 2u);
  EXPECT_EQ(link.a.manager->ConnectedPeersCount(), 1);
}

}  // namespace
}  // namespace halvern::transport

namespace halvern::transport {
namespace {

TEST(SendBatchTest, QueuedMessagesLeavePackedToTheMtu) {
  NetSettings s = VirtualLink::DefaultSettings();
  s.MtuDiscovery = false;  // 508 bytes throughout
  VirtualLink link(s, s);
  auto peer = link.Connect();
  ASSERT_TRUE(peer);
  link.RunFor(100);
  const std::int64_t before = link.sent[static_cast<int>(Way::BtoA)];
  // 100 messages of 20 bytes: 24-byte packets framed by 2 bytes in merged
  // datagrams of at most 508 bytes, so 19 to a datagram.
  for (std::uint32_t i = 0; i < 100; ++i) peer->Send(Message(i, 20), DeliveryMethod::ReliableOrdered);
  link.Step();
  EXPECT_LE(link.sent[static_cast<int>(Way::BtoA)] - before, 6);
  ASSERT_TRUE(link.RunUntil([&] { return link.a.received.size() == 100; }, 100));
}

// More datagrams than a batch holds: each full batch leaves outside the
// peer's lock, so the application's Send never waits on the syscall. A
// Send from another thread, made while each datagram is handed out, must
// finish at once (the futures outlive the step, so a held lock cannot
// deadlock the test).
TEST(SendBatchTest, AFullBatchLeavesOutsideThePeersLock) {
  NetSettings s = VirtualLink::DefaultSettings();
  s.MtuDiscovery = false;
  VirtualLink link(s, s);
  auto peer = link.Connect();
  ASSERT_TRUE(peer);
  link.RunFor(100);
  std::vector<std::future<void>> probes;
  int blocked = 0;
  link.on_sent = [&](Way way, std::span<const std::uint8_t>) {
    if (way != Way::BtoA || blocked > 0) return;
    probes.push_back(
        std::async(std::launch::async, [&] { peer->Send(Bytes({1}), DeliveryMethod::Unreliable); }));
    if (probes.back().wait_for(std::chrono::seconds(2)) != std::future_status::ready) ++blocked;
  };
  for (std::uint32_t i = 0; i < 1000; ++i) peer->Send(Message(i, 64), DeliveryMethod::ReliableOrdered);
  link.Step();
  link.on_sent = nullptr;
  EXPECT_GT(probes.size(), static_cast<std::size_t>(detail::SendBatch::kMax));
  EXPECT_EQ(blocked, 0);
  probes.clear();
  ASSERT_TRUE(link.RunUntil(
      [&] {
        return std::count_if(link.a.received.begin(), link.a.received.end(), [](const auto& r) {
                 return r.method == DeliveryMethod::ReliableOrdered;
               }) == 1000;
      },
      1000));
}

TEST(SendCapTest, ReliableBacklogPastTheCapDisconnectsThePeer) {
  NetSettings s = VirtualLink::DefaultSettings();
  s.MaxPeerSendQueueBytes = 64 * 1024;
  VirtualLink link(s, s);
  auto peer = link.Connect();
  ASSERT_TRUE(peer);
  // A never acknowledges: what B queues stays, and counts as the memory it
  // holds (a 16-byte message holds far more than 16 bytes).
  link.drop_if = [](Way way, std::span<const std::uint8_t>) { return way == Way::AtoB; };
  int sent = 0;
  while (peer->State() == ConnectionState::Connected && sent < 100'000) {
    peer->Send(Message(static_cast<std::uint32_t>(sent), 16), DeliveryMethod::ReliableOrdered);
    if (++sent % 100 == 0) link.Step();
  }
  // Each queued message holds its record and a 32-byte buffer with their
  // allocator headers: over 100 bytes, so well under 1,000 fit the cap
  // (counting payload alone would let some 3,000 in).
  EXPECT_LT(sent, 1000);
  ASSERT_EQ(link.b.disconnected.size(), 1u);
  EXPECT_EQ(link.b.disconnected[0].reason, DisconnectReason::Timeout);
  EXPECT_EQ(link.b.manager->ConnectedPeersCount(), 0);
}

TEST(SendCapTest, UnreliableMessagesPastTheCapAreDroppedAndCounted) {
  NetSettings s = VirtualLink::DefaultSettings();
  s.MaxPeerSendQueueBytes = 16 * 1024;
  VirtualLink link(s, s);
  auto peer = link.Connect();
  ASSERT_TRUE(peer);
  // Without a logic step nothing leaves, so the queue fills.
  for (std::uint32_t i = 0; i < 1000; ++i) peer->Send(Message(i, 16), DeliveryMethod::Unreliable);
  const auto dropped = link.b.manager->Statistics().DroppedUnreliable();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, 1000u);
  ASSERT_TRUE(link.RunUntil([&] { return link.a.received.size() == 1000 - dropped; }, 100));
  EXPECT_EQ(peer->State(), ConnectionState::Connected);
  // The queue drained: there is room again.
  peer->Send(Message(7, 16), DeliveryMethod::Unreliable);
  EXPECT_EQ(link.b.manager->Statistics().DroppedUnreliable(), dropped);
}

}  // namespace
}  // namespace halvern::transport

namespace halvern::transport {
namespace {

// A path that loses 40% of the data: the sender backs off instead of keeping
// a whole window in flight, and still delivers everything in order.
TEST(BackoffTest, HeavyLossShrinksWhatTheSenderKeepsInFlight) {
  VirtualLink link;
  auto peer = link.Connect();
  ASSERT_TRUE(peer);
  std::mt19937 rng(99);
  link.drop_if = [&](Way way, std::span<const std::uint8_t>) { return way == Way::BtoA && rng() % 100 < 40; };
  std::uint16_t newest = 0;  // the newest sequence B has sent
  link.on_sent = [&](Way way, std::span<const std::uint8_t> d) {
    if (way != Way::BtoA) return;
    ForEachPacket(d, [&](std::span<const std::uint8_t> p) {
      if ((p[0] & 0x1F) != static_cast<int>(detail::PacketKind::Channeled)) return;
      std::uint16_t seq;
      std::memcpy(&seq, p.data() + 1, 2);
      if (detail::SeqDiff(seq, newest) > 0) newest = seq;
    });
  };
  // The application always has more to send.
  std::uint32_t queued = 0;
  auto top_up = [&] {
    while (peer->GetPacketsCountInReliableQueue(0, true) < 3000) {
      peer->Send(Message(queued++), DeliveryMethod::ReliableOrdered);
    }
  };
  for (int step = 0; step < 1000; ++step) {  // the back-off settles
    top_up();
    link.Step();
  }
  int ahead = 0;  // sent beyond what the receiver has delivered in order
  for (int step = 0; step < 1000; ++step) {
    top_up();
    link.Step();
    ahead = std::max(ahead, detail::SeqDiff(newest, static_cast<std::uint16_t>(link.a.received.size())));
  }
  EXPECT_LE(ahead, 3 * detail::kMinSendWindow);  // a whole window (2,048) without the back-off
  ASSERT_TRUE(link.RunUntil([&] { return link.a.received.size() >= queued; }, 60'000));
  std::vector<std::uint32_t> all(queued);
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(Numbers(link.a.received), all);
}

}  // namespace
}  // namespace halvern::transport
