// The send workers: a worker owed a send pass by a deferred wake-up starts
// it even when it had already taken the posts it was owed for (the server's
// transport runs its full pass once a minute there, so a message leaves
// within the test's wait only by a send pass a worker starts); large
// messages reuse the buffers kept for them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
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

// A server and a connected client on loopback; the client keeps every
// message it receives.
struct Link {
  explicit Link(int server_update_ms) {
    server_events.ConnectionRequestEvent.Add([&](const transport::ConnectionRequestPtr& r) { r->Accept(); });
    server_events.PeerConnectedEvent.Add([&](const transport::NetPeerPtr& p) {
      peer = p;
      connected = true;
    });
    client_events.NetworkReceiveEvent.Add(
        [&](const transport::NetPeerPtr&, transport::NetPacketReader& reader, std::uint8_t, DeliveryMethod) {
          std::lock_guard lock(received_mutex);
          received.push_back(reader.GetRemainingBytes());
          received_changed.notify_all();
        });
    transport::NetSettings server_settings;
    server_settings.UnsyncedEvents = true;
    server_settings.UpdateTime = server_update_ms;
    server_settings.DisconnectTimeout = 120'000;
    server_settings.PingInterval = 60'000;
    transport::NetSettings client_settings;
    client_settings.UnsyncedEvents = true;
    client_settings.UpdateTime = 1;
    client_settings.DisconnectTimeout = 120'000;
    client_settings.PingInterval = 60'000;
    server.emplace(server_events, server_settings);
    client.emplace(client_events, client_settings);
  }
  ~Link() {
    client->Stop();
    server->Stop();
  }
  bool Connect() {
    if (!server->Start(0) || !client->Start(0)) return false;
    client->Connect("127.0.0.1", server->LocalPort(), std::span<const std::uint8_t>{});
    for (int i = 0; i < 200 && !connected; ++i) {
      server->TriggerUpdate();
      std::this_thread::sleep_for(10ms);
    }
    return connected;
  }
  bool WaitReceived(std::size_t count) {
    std::unique_lock lock(received_mutex);
    return received_changed.wait_for(lock, 10s, [&] { return received.size() >= count; });
  }
  std::vector<std::vector<std::uint8_t>> Received() {
    std::lock_guard lock(received_mutex);
    return received;
  }

  transport::EventBasedNetListener server_events, client_events;
  std::optional<transport::NetManager> server, client;
  std::mutex received_mutex;
  std::condition_variable received_changed;
  std::vector<std::vector<std::uint8_t>> received;
  std::atomic<bool> connected{false};
  transport::NetPeerPtr peer;
};

// Posts `m` to the link's peer with a send pass of its own.
void PostToPeer(RelayFanout& fanout, Link& link, RelayFanout::Message& m) {
  m.Add(link.peer);
  m.trigger = true;
  fanout.Post(m);
}

// Waits until the client has `count` messages and the fan-out has given
// every message back.
bool Settle(RelayFanout& fanout, Link& link, std::size_t count) {
  if (!link.WaitReceived(count)) return false;
  for (int i = 0; i < 500 && fanout.Waiting() > 0; ++i) std::this_thread::sleep_for(2ms);
  return fanout.Waiting() == 0;
}

TEST(RelayFanoutTest, AWorkerBusyWhenTheDeferredWakeComesStillStartsTheSendPass) {
  Link link(60'000);
  ASSERT_TRUE(link.Connect());
  transport::NetManager& server = *link.server;
  transport::NetPeerPtr& peer = link.peer;
  auto wait_received = [&](std::size_t count) { return link.WaitReceived(count); };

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
  EXPECT_EQ(link.Received(), (std::vector<std::vector<std::uint8_t>>{{1}, {2}, {3}}));
  fanout.Stop();
}

// Large messages (a scope's snapshot) reuse the buffers kept from earlier
// ones: each still leaves with exactly its own bytes, in order, whichever
// buffer it got, and what is kept stays within its bound however many large
// messages went.
TEST(RelayFanoutTest, LargeMessagesReuseKeptBuffersWithinTheirBound) {
  Link link(1);
  ASSERT_TRUE(link.Connect());
  RelayFanout fanout(*link.server, logging::GetLogger("RelayFanoutTest"), 2);
  fanout.Start();
  EXPECT_GE(fanout.KeptLargeBytes(), RelayFanout::kFirstLargeRoom);  // made up front
  const std::size_t sizes[] = {600'000, 1'500'000, 300'000, 1'500'000, 3'000'000, 5'000, 2'000'000, 10};
  std::vector<std::vector<std::uint8_t>> sent;
  for (int round = 0; round < 2; ++round) {
    for (const std::size_t size : sizes) {
      std::vector<std::uint8_t> bytes(size);
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(sent.size() * 31 + i * 7);
      PostToPeer(fanout, link, fanout.Acquire(bytes, DeliveryMethod::ReliableOrdered));
      sent.push_back(std::move(bytes));
    }
    ASSERT_TRUE(Settle(fanout, link, sent.size()));
    EXPECT_LE(fanout.KeptLargeBytes(), RelayFanout::kMaxKeptLargeBytes);
    EXPECT_GT(fanout.KeptLargeBytes(), 0u);
  }
  const auto received = link.Received();
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(received[i] == sent[i]) << "message " << i;
  fanout.Stop();
}

// A message of a few kilobytes takes the smallest kept buffer it fits in,
// leaving the large room made up front for the messages that need it.
TEST(RelayFanoutTest, AMessageTakesTheSmallestKeptBufferThatFitsIt) {
  Link link(1);
  ASSERT_TRUE(link.Connect());
  RelayFanout fanout(*link.server, logging::GetLogger("RelayFanoutTest"), 1);
  fanout.Start();
  const std::size_t room = fanout.KeptLargeBytes();
  ASSERT_GE(room, RelayFanout::kFirstLargeRoom);
  // Two messages at once: the first takes the large room, the second gets
  // a buffer of its own size; both are kept once sent, the large one first.
  const std::vector<std::uint8_t> first(5'000, 0x5A), second(5'000, 0x3C);
  RelayFanout::Message& a = fanout.Acquire(first, DeliveryMethod::ReliableOrdered);
  RelayFanout::Message& b = fanout.Acquire(second, DeliveryMethod::ReliableOrdered);
  PostToPeer(fanout, link, a);
  PostToPeer(fanout, link, b);
  ASSERT_TRUE(Settle(fanout, link, 2));
  ASSERT_EQ(fanout.KeptLargeBytes(), room + second.size());
  // The next one, a little smaller, takes the small kept buffer.
  const std::vector<std::uint8_t> third(4'500, 0xA5);
  RelayFanout::Message& c = fanout.Acquire(third, DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(fanout.KeptLargeBytes(), room);
  PostToPeer(fanout, link, c);
  ASSERT_TRUE(Settle(fanout, link, 3));
  const auto received = link.Received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_TRUE(received[0] == first);
  EXPECT_TRUE(received[1] == second);
  EXPECT_TRUE(received[2] == third);
  fanout.Stop();
}

}  // namespace
}  // namespace halvern::relay::server::detail
