// A manager with several logic threads: each peer belongs to one of them (by
// its id), so a peer still gets its messages in the order they were queued,
// each exactly once, even when resends and acks of a lossy link run on the
// owning thread; and every thread times out its own peers.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TransportTestSupport.hpp"

namespace halvern::transport {
namespace {

using testing::ConnectPair;
using testing::Node;

constexpr int kLogicThreads = 3;

NetSettings SeveralLogicThreads() {
  NetSettings s = Node::DefaultSettings();
  s.LogicThreads = kLogicThreads;
  return s;
}

std::vector<NetPeerPtr> ConnectClients(Node& server, std::vector<std::unique_ptr<Node>>& clients, int count,
                                       NetSettings settings = Node::DefaultSettings()) {
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Node>(settings));
    if (!ConnectPair(*clients.back(), server)) return {};
  }
  std::lock_guard lock(server.mutex);
  return server.connected;
}

// Every thread owns peers here: the ids cover each remainder.
void ExpectEveryThreadOwnsAPeer(const std::vector<NetPeerPtr>& peers) {
  std::set<int> lanes;
  for (const auto& p : peers) lanes.insert(p->Id() % kLogicThreads);
  EXPECT_EQ(lanes.size(), static_cast<std::size_t>(kLogicThreads));
}

// Reliable ordered over a lossy link (resends and acks run on the owning
// thread); sequenced over a clean one, where a packet that left after a
// later one would be dropped as old, so every message must arrive.
struct OrderCase {
  DeliveryMethod method;
  bool lossy;
};

class LogicThreadsOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(LogicThreadsOrderTest, EachPeerGetsEveryMessageInOrder) {
  const OrderCase c = GetParam();
  NetSettings settings = SeveralLogicThreads();
  if (c.lossy) {
    settings.SimulatePacketLoss = true;
    settings.SimulationPacketLossChance = 15;
    settings.SimulateDuplicates = true;
    settings.SimulationDuplicateChance = 10;
  }
  Node server(settings);
  std::vector<std::unique_ptr<Node>> clients;
  const auto peers = ConnectClients(server, clients, 2 * kLogicThreads);
  ASSERT_EQ(peers.size(), static_cast<std::size_t>(2 * kLogicThreads));
  ExpectEveryThreadOwnsAPeer(peers);

  // Fan-outs and single sends interleaved, flushed now and then, so that
  // every thread sends, resends and answers acks at the same time.
  constexpr std::uint32_t kCount = 400;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    NetDataWriter w;
    w.Put(i);
    if (i % 3 == 0) {
      for (const auto& p : peers) p->Send(w.AsSpan(), c.method);
    } else {
      server.manager.SendToPeers(peers, w.AsSpan(), c.method);
    }
    if (i % 25 == 24) server.manager.TriggerUpdate();
  }
  server.manager.TriggerUpdate();

  for (auto& client : clients) {
    ASSERT_TRUE(client->WaitFor([&] { return client->received.size() >= kCount; }, std::chrono::seconds(15)));
    std::lock_guard lock(client->mutex);
    ASSERT_EQ(client->received.size(), kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
      NetDataReader r(client->received[i].data);
      ASSERT_EQ(r.GetUInt(), i) << "message " << i << " out of order";
    }
  }
  if (c.lossy) {
    EXPECT_GT(server.manager.Statistics().PacketLoss(), 0u) << "the link lost nothing: no resend was tried";
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, LogicThreadsOrderTest,
                         ::testing::Values(OrderCase{DeliveryMethod::ReliableOrdered, true},
                                           OrderCase{DeliveryMethod::Sequenced, false}),
                         [](const auto& info) { return std::string(ToString(info.param.method)); });

TEST(LogicThreadsTest, EveryThreadTimesOutItsOwnPeers) {
  NetSettings quick = SeveralLogicThreads();
  quick.DisconnectTimeout = 300;
  Node server(quick);
  std::vector<std::unique_ptr<Node>> clients;
  const auto peers = ConnectClients(server, clients, kLogicThreads);
  ASSERT_EQ(peers.size(), static_cast<std::size_t>(kLogicThreads));
  ExpectEveryThreadOwnsAPeer(peers);

  // The clients vanish without a word: only the server's time-out can end them.
  for (auto& c : clients) c->manager.Stop(false);
  ASSERT_TRUE(server.WaitFor([&] { return server.disconnected.size() == peers.size(); }));
  std::lock_guard lock(server.mutex);
  for (const auto& d : server.disconnected) EXPECT_EQ(d.reason, DisconnectReason::Timeout);
  EXPECT_EQ(server.manager.ConnectedPeersCount(), 0);
}

}  // namespace
}  // namespace halvern::transport
