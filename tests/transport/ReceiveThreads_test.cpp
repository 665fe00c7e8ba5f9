// A manager with several IPv4 receive sockets on one port: clients land on
// every socket, and each peer's messages still arrive once each and in
// order both ways; disconnects and time-outs are seen for the peers of every
// socket, while the peers that keep talking stay; a port already taken is
// still refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "ManagerCore.hpp"
#include "TransportTestSupport.hpp"

namespace halvern::transport {
namespace {

using testing::ConnectPair;
using testing::Node;

constexpr int kReceiveThreads = 3;
constexpr int kMaxClients = 48;  // the kernel spreads clients by a hash of their ports
constexpr int kMessages = 60;

NetSettings SeveralReceiveThreads() {
  NetSettings s = Node::DefaultSettings();
  s.ReceiveThreads = kReceiveThreads;
  return s;
}

NetSettings ClientSettings() {
  NetSettings s = Node::DefaultSettings();
  s.IPv6Enabled = false;
  return s;
}

bool EverySocketHasTraffic(Node& server) {
  const auto counts = server.manager.Core().DatagramsBySocket();
  return counts.size() == static_cast<std::size_t>(kReceiveThreads) &&
         std::all_of(counts.begin(), counts.end(), [](std::uint64_t n) { return n > 0; });
}

// Connects clients until every receive socket has taken one's handshake.
std::vector<NetPeerPtr> ConnectOverEverySocket(Node& server, std::vector<std::unique_ptr<Node>>& clients,
                                               const NetSettings& settings = ClientSettings()) {
  while (!EverySocketHasTraffic(server) && static_cast<int>(clients.size()) < kMaxClients) {
    clients.push_back(std::make_unique<Node>(settings));
    if (!ConnectPair(*clients.back(), server)) return {};
  }
  std::lock_guard lock(server.mutex);
  return server.connected;
}

// Each peer's messages as numbered: 0, 1, 2, ... once each.
void ExpectInOrderPerPeer(const std::vector<testing::Received>& received, std::size_t peers) {
  std::map<int, std::vector<int>> by_peer;
  for (const auto& r : received) by_peer[r.peer_id].push_back(r.data.empty() ? -1 : r.data[0]);
  EXPECT_EQ(by_peer.size(), peers);
  std::vector<int> wanted(kMessages);
  for (int i = 0; i < kMessages; ++i) wanted[static_cast<std::size_t>(i)] = i;
  for (const auto& [peer, numbers] : by_peer) EXPECT_EQ(numbers, wanted) << "peer " << peer;
}

TEST(ReceiveThreadsTest, EveryPeerOfEverySocketGetsItsMessagesInOrderBothWays) {
  Node server(SeveralReceiveThreads());
  std::vector<std::unique_ptr<Node>> clients;
  const auto peers = ConnectOverEverySocket(server, clients);
  ASSERT_FALSE(peers.empty());
  ASSERT_TRUE(EverySocketHasTraffic(server));

  for (int i = 0; i < kMessages; ++i) {
    std::vector<std::uint8_t> m(16 + i, static_cast<std::uint8_t>(i));
    server.manager.SendToPeers(peers, m, DeliveryMethod::ReliableOrdered);
    for (auto& c : clients) c->manager.FirstPeer()->Send(m, DeliveryMethod::ReliableOrdered);
  }
  server.manager.TriggerUpdate();
  for (auto& c : clients) c->manager.TriggerUpdate();
  const std::size_t total = clients.size() * kMessages;
  ASSERT_TRUE(server.WaitFor([&] { return server.received.size() == total; }));
  for (auto& c : clients) {
    ASSERT_TRUE(c->WaitFor([&] { return c->received.size() == static_cast<std::size_t>(kMessages); }));
    std::lock_guard lock(c->mutex);
    ExpectInOrderPerPeer(c->received, 1);
  }
  std::lock_guard lock(server.mutex);
  ExpectInOrderPerPeer(server.received, peers.size());
}

TEST(ReceiveThreadsTest, DisconnectsAndTimeOutsReachThePeersOfEverySocket) {
  NetSettings quick = SeveralReceiveThreads();
  quick.DisconnectTimeout = 1000;
  quick.PingInterval = 100;
  Node server(quick);
  std::vector<std::unique_ptr<Node>> clients;
  NetSettings client_settings = ClientSettings();
  client_settings.PingInterval = 100;
  // Every socket has clients; the counts below hold whichever socket each
  // landed on.
  const auto peers = ConnectOverEverySocket(server, clients, client_settings);
  ASSERT_FALSE(peers.empty());
  while (clients.size() < 12) {
    clients.push_back(std::make_unique<Node>(client_settings));
    ASSERT_TRUE(ConnectPair(*clients.back(), server));
  }
  // A third say goodbye, a third vanish without a word, a third stay.
  std::size_t said = 0;
  std::size_t vanished = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i % 3 == 0) {
      clients[i]->manager.DisconnectAll();
      ++said;
    } else if (i % 3 == 1) {
      clients[i]->manager.Stop(false);
      ++vanished;
    }
  }
  ASSERT_TRUE(server.WaitFor([&] { return server.disconnected.size() == said + vanished; }));
  // Two time-outs more: the clients that stay, pinging over their sockets,
  // keep their peers.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * quick.DisconnectTimeout));
  std::lock_guard lock(server.mutex);
  std::size_t closed = 0;
  std::size_t timed_out = 0;
  for (const auto& d : server.disconnected) {
    closed += d.reason == DisconnectReason::RemoteConnectionClose;
    timed_out += d.reason == DisconnectReason::Timeout;
  }
  EXPECT_EQ(closed, said);
  EXPECT_EQ(timed_out, vanished);
  EXPECT_EQ(server.manager.ConnectedPeersCount(), static_cast<int>(clients.size() - said - vanished));
}

// A port held by another manager (with or without shared receive sockets)
// is refused to one that wants several.
class TakenPortTest : public ::testing::TestWithParam<int> {};

TEST_P(TakenPortTest, StartFailsOnAPortAlreadyBound) {
  // IPv4 alone, so the IPv6 socket's own bind cannot be what refuses it.
  NetSettings holder_settings = Node::DefaultSettings();
  holder_settings.IPv6Enabled = false;
  holder_settings.ReceiveThreads = GetParam();
  Node holder(holder_settings);
  ASSERT_GT(holder.manager.LocalPort(), 0);
  NetSettings second_settings = SeveralReceiveThreads();
  second_settings.IPv6Enabled = false;
  Node second(second_settings, false);
  EXPECT_FALSE(second.manager.Start(kIPv4Any, kIPv6Any, holder.manager.LocalPort(), false));
  EXPECT_FALSE(second.manager.IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Holders, TakenPortTest, ::testing::Values(1, kReceiveThreads));

}  // namespace
}  // namespace halvern::transport
