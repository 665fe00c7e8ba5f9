// The send workers' wake-ups: a worker owed a send pass by a deferred
// wake-up starts it even when it had already taken the posts it was owed
// for. The server's transport runs its full pass once a minute here, so a
// message leaves within the test's wait only by a send pass a worker starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "../../../server/src/network/RelayFanout.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/transport/NetManager.hpp"

namespace halvern::relay::server::detail {
namespace {

using namespace std::chrono_literals;
using transport::DeliveryMethod;

// A latch the worker waits on and the test opens, with the batches taken so far.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int taken = 0;
  bool open = true;
  void Taken() {
    std::unique_lock lock(mutex);
    ++taken;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  bool WaitTaken(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return taken >= count; });
  }
  int Count() {
    std::lock_guard lock(mutex);
    return taken;
  }
  void Set(bool value) {
    std::lock_guard lock(mutex);
    open = value;
    changed.notify_all();
  }
};

TEST(RelayFanoutTest, AWorkerBusyWhenTheDeferredWakeComesStillStartsTheSendPass) {
  transport::EventBasedNetListener server_events, client_events;
  std::mutex received_mutex;
  std::condition_variable received_changed;
  std::vector<std::uint8_t> received;
  std::atomic<bool> connected{false};
  transport::NetPeerPtr peer;
  server_events.ConnectionRequestEvent.Add([&](const transport::ConnectionRequestPtr& r) { r->Accept(); });
  server_events.PeerConnectedEvent.Add([&](const transport::NetPeerPtr& p) {
    peer = p;
    connected = true;
  });
  client_events.NetworkReceiveEvent.Add(
      [&](const transport::NetPeerPtr&, transport::NetPacketReader& reader, std::uint8_t, DeliveryMethod) {
        std::lock_guard lock(received_mutex);
        received.push_back(reader.GetByte());
        received_changed.notify_all();
      });
  transport::NetSettings server_settings;
  server_settings.UnsyncedEvents = true;
  server_settings.UpdateTime = 60'000;
  server_settings.DisconnectTimeout = 120'000;
  server_settings.PingInterval = 60'000;
  transport::NetSettings client_settings;
  client_settings.UnsyncedEvents = true;
  client_settings.UpdateTime = 1;
  client_settings.DisconnectTimeout = 120'000;
  client_settings.PingInterval = 60'000;
  transport::NetManager server(server_events, server_settings), client(client_events, client_settings);
  ASSERT_TRUE(server.Start(0));
  ASSERT_TRUE(client.Start(0));
  client.Connect("127.0.0.1", server.LocalPort(), std::span<const std::uint8_t>{});
  for (int i = 0; i < 200 && !connected; ++i) {
    server.TriggerUpdate();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(connected);

  RelayFanout fanout(server, logging::GetLogger("RelayFanoutTest"), 1);
  Gate gate;
  fanout.OnBatchTakenForTest([&](std::size_t) { gate.Taken(); });
  fanout.Start();
  auto post = [&](std::uint8_t value, bool trigger) {
    const std::uint8_t bytes[] = {value};
    RelayFanout::Message& m = fanout.Acquire(bytes, DeliveryMethod::ReliableOrdered);
    m.Add(peer);
    m.trigger = trigger;
    fanout.Post(m);
  };
  auto wait_received = [&](std::size_t count) {
    std::unique_lock lock(received_mutex);
    return received_changed.wait_for(lock, 10s, [&] { return received.size() >= count; });
  };

  // A first message with its own send pass, so the peer is settled.
  post(1, true);
  ASSERT_TRUE(wait_received(1));
  // The worker takes a second message and is held on it.
  gate.Set(false);
  const int before = gate.Count();
  post(2, false);
  ASSERT_TRUE(gate.WaitTaken(before + 1));
  {
    RelayFanout::DeferredWakes deferred(fanout);
    post(3, false);
    // Let go, the worker takes the deferred post in its next batch before
    // the deferral ends: it is owed the send pass of both.
    gate.Set(true);
    ASSERT_TRUE(gate.WaitTaken(before + 2));
  }
  ASSERT_TRUE(wait_received(3)) << "the posts waited for the transport's own pass";
  {
    std::lock_guard lock(received_mutex);
    EXPECT_EQ(received, (std::vector<std::uint8_t>{1, 2, 3}));
  }
  fanout.Stop();
  client.Stop();
  server.Stop();
}

}  // namespace
}  // namespace halvern::relay::server::detail
