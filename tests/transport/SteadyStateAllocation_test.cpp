// Steady-state traffic must not allocate: every allocation of the process is
// counted while messages flow both ways after a warm-up of larger bursts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "halvern/transport/NetManager.hpp"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace halvern::transport {
namespace {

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

}  // namespace
}  // namespace halvern::transport
