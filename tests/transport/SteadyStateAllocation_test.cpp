// Steady-state traffic must not allocate: every allocation of the process is
// counted while messages flow both ways after a warm-up of larger bursts,
// and, without threads or sockets, while one thread fans messages out to
// many peers tick after tick and runs the logic pass itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "CountingHeap.hpp"
#include "ManagerCore.hpp"
#include "halvern/transport/NetManager.hpp"

namespace halvern::transport {
namespace {

using testing::g_allocations;
using testing::g_counting;

TEST(SteadyStateAllocationTest, ReliableTrafficAllocatesNothingAfterWarmUp) {
  EventBasedNetListener server_events, client_events;
  std::atomic<int> received{0};
  std::atomic<bool> connected{false};
  NetPeerPtr server_peer;
  server_events.ConnectionRequestEvent.Add([&](const ConnectionRequestPtr& r) { server_peer = r->Accept(); });
  server_events.NetworkReceiveEvent.Add(
      [&](const NetPeerPtr& peer, NetPacketReader& reader, std::uint8_t, DeliveryMethod method) {
        received.fetch_add(1, std::memory_order_relaxed);
        peer->Send(reader.Remaining(), method);  // echo, so that both directions carry data and acks
      });
  client_events.PeerConnectedEvent.Add([&](const NetPeerPtr&) { connected = true; });
  client_events.NetworkReceiveEvent.Add(
      [&](const NetPeerPtr&, NetPacketReader&, std::uint8_t, DeliveryMethod) { received.fetch_add(1); });
  NetSettings settings;
  settings.UnsyncedEvents = true;
  settings.UpdateTime = 1;
  NetManager server(server_events, settings), client(client_events, settings);
  ASSERT_TRUE(server.Start(0));
  ASSERT_TRUE(client.Start(0));
  auto peer = client.Connect("127.0.0.1", server.LocalPort(), std::span<const std::uint8_t>{});
  for (int i = 0; i < 2000 && !connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(connected);
  std::array<std::uint8_t, 64> message{};
  const std::array<NetPeerPtr, 1> fan_out{peer};
  // Each message comes back as an echo. Messages go in rounds of 100, each
  // waiting for its echoes, so that queues and packets in flight peak alike
  // in the warm-up and the measured rounds whatever the thread timing.
  auto run = [&](int rounds) {
    for (int r = 0; r < rounds; ++r) {
      int target = received.load() + 200;
      // Half go by the fan-out send, which must not allocate either.
      for (int i = 0; i < 100; ++i) {
        if (i % 2) {
          peer->Send(message, DeliveryMethod::ReliableOrdered);
        } else {
          client.SendToPeers(fan_out, message, DeliveryMethod::ReliableOrdered);
        }
      }
      client.TriggerUpdate();
      for (int i = 0; i < 5000 && received.load() < target; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        server.TriggerUpdate();
      }
      if (received.load() < target) return false;
    }
    return true;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // MTU discovery settles
  ASSERT_TRUE(run(40));
  g_counting = true;
  bool done = run(20);
  g_counting = false;
  ASSERT_TRUE(done);
  // A per-message allocation would show thousands (4,000 messages each way);
  // only new high-water marks (a deeper queue, more packets in flight or a
  // thread cache refilled from the shared store, all of which depend on
  // thread timing) may add a few buffers. Measured: 0 to 38 over 20,000
  // messages and 12 to 22 over 80,000, so the count does not grow with traffic.
  EXPECT_LE(g_allocations.load(), 64u);
  server.Stop();
  client.Stop();
}

// A server without sockets, fed connect requests and acks by hand: every
// allocation counted is the send path's (fan-out, queues, pool, the logic
// pass), deterministically, so the expectation is exactly none. Ticks run
// for virtual seconds, so memory given back by idle peers and channels must
// not be given back from busy ones.
TEST(SteadyStateAllocationTest, FanOutToManyPeersAllocatesNothingPerTick) {
  constexpr int kPeers = 32;
  constexpr std::int64_t kTickUs = 8'333;
  EventBasedNetListener events;
  std::vector<NetPeerPtr> peers;
  events.ConnectionRequestEvent.Add([](const ConnectionRequestPtr& r) { r->Accept(); });
  events.PeerConnectedEvent.Add([&](const NetPeerPtr& p) { peers.push_back(p); });
  NetSettings settings;
  settings.UnsyncedEvents = true;
  settings.DisconnectTimeout = 3'600'000;  // the peers never answer but with acks
  NetManager server(events, settings);
  detail::ManagerCore& core = server.Core();
  std::atomic<std::int64_t> clock{1'000'000'000};
  core.UseClock(&clock);
  std::uint64_t datagrams = 0;
  core.SetSink([&](const NetEndPoint&, std::span<const std::uint8_t>) { ++datagrams; });
  core.StartWithoutSockets();
  detail::ThreadContext ctx(core);
  std::vector<NetEndPoint> addresses;
  for (int i = 0; i < kPeers; ++i) {
    addresses.push_back(*NetEndPoint::Parse("10.0.1." + std::to_string(i + 1), 5000));
    std::array<std::uint8_t, detail::kConnectRequestHeaderSize> request{};
    detail::WriteConnectRequest(request.data(), 0, 1000 + i);
    core.ProcessDatagram(ctx, addresses.back(), request);
    core.FinishBatch(ctx);
  }
  ASSERT_EQ(peers.size(), static_cast<std::size_t>(kPeers));

  // Per tick: small unreliable and sequenced messages, one reliable message
  // and one that fragments; then the logic pass, then every peer acks all
  // its reliable packets so far.
  std::array<std::uint8_t, 1200> bytes{};
  const std::uint8_t ordered_channel = 0 * 4 + static_cast<std::uint8_t>(DeliveryMethod::ReliableOrdered);
  const int parts =
      (1200 + (detail::kInitialMtu - detail::kChanneledHeaderSize - detail::kFragmentHeaderSize) - 1) /
      (detail::kInitialMtu - detail::kChanneledHeaderSize - detail::kFragmentHeaderSize);
  std::uint16_t reliable_sent = 0;
  auto tick = [&] {
    clock += kTickUs;
    for (int m = 0; m < 6; ++m) {
      server.SendToPeers(peers, std::span(bytes.data(), 40 + 50 * m), DeliveryMethod::Unreliable);
    }
    server.SendToPeers(peers, std::span(bytes.data(), 90), DeliveryMethod::Sequenced);
    server.SendToPeers(peers, std::span(bytes.data(), 120), DeliveryMethod::ReliableOrdered);
    server.SendToPeers(peers, std::span(bytes.data(), bytes.size()), DeliveryMethod::ReliableOrdered);
    reliable_sent = static_cast<std::uint16_t>(reliable_sent + 1 + parts);
    core.RunLogicOnce(ctx, clock.load());
    std::array<std::uint8_t, detail::kAckHeaderSize> ack{};
    const int size = detail::WriteAckHeader(ack.data(), 0, ordered_channel, reliable_sent);
    for (const NetEndPoint& from : addresses) {
      core.ProcessDatagram(ctx, from, std::span(ack.data(), static_cast<std::size_t>(size)));
    }
    core.FinishBatch(ctx);
  };
  for (int i = 0; i < 360; ++i) tick();  // three virtual seconds: pools, rings and windows at their size
  const std::uint64_t warm_datagrams = datagrams;
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 600; ++i) tick();  // five more
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0u);
  EXPECT_GT(datagrams - warm_datagrams, 600u * kPeers);  // the messages did go out
  for (const NetPeerPtr& p : peers) EXPECT_EQ(p->State(), ConnectionState::Connected);
  server.Stop(false);
}

}  // namespace
}  // namespace halvern::transport
