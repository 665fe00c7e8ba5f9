// A manager in manual mode (no library threads, driven from the test's
// thread) against a threaded server on loopback: the handshake, both
// directions of reliable-ordered traffic over a clean and a lossy link, both
// kinds of disconnect, a time-out on a fake clock, and the calls refused
// where they would race or re-enter.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <string>

#include "ManagerCore.hpp"
#include "TransportTestSupport.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::transport {
namespace {

using testing::Bytes;
using testing::Node;

int ThreadCount() {
  int n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* e = readdir(tasks))
    if (e->d_name[0] != '.') ++n;
  closedir(tasks);
  return n;
}

// A Node whose manager is started in manual mode (its records still come
// under its mutex, now on the thread that drives it).
struct ManualNode : Node {
  explicit ManualNode(NetSettings settings = DefaultSettings(),
                      const std::atomic<std::int64_t>* clock = nullptr)
      : Node(settings, false) {
    if (clock) manager.Core().UseClock(clock);
    if (!manager.Start(kIPv4Any, kIPv6Any, 0, true)) throw std::runtime_error("could not start");
  }
  // Waits on the sockets (1 ms at most), receives and updates, until pred
  // holds; the time-out only bounds a failing test (PumpFor runs it out).
  bool PumpUntil(const std::function<bool()>& pred, std::chrono::seconds timeout = std::chrono::seconds(8)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (pred()) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::array<pollfd, 2> fds{};
      int count = 0;
      for (int fd : manager.Sockets())
        if (fd >= 0) fds[static_cast<std::size_t>(count++)] = pollfd{fd, POLLIN, 0};
      poll(fds.data(), static_cast<nfds_t>(count), 1);
      manager.ManualReceive();
      manager.ManualUpdate();
    }
  }
  void PumpFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    PumpUntil([&] { return std::chrono::steady_clock::now() > end; });
  }
};

NetDataWriter Numbered(std::uint32_t n) {
  NetDataWriter w;
  w.Put(n);
  w.Put(static_cast<std::uint64_t>(n * 2654435761u));
  return w;
}

// The messages' numbers, checked for their bytes.
std::vector<std::uint32_t> Numbers(const std::vector<testing::Received>& received) {
  std::vector<std::uint32_t> out;
  for (const auto& m : received) {
    NetDataReader r(m.data);
    const std::uint32_t n = r.GetUInt();
    EXPECT_EQ(m.data, Numbered(n).CopyData()) << "corrupt message " << n;
    EXPECT_EQ(m.method, DeliveryMethod::ReliableOrdered);
    out.push_back(n);
  }
  return out;
}

TEST(ManualModeTest, StartsNoThreadAndHandsOutItsSockets) {
  EventBasedNetListener listener;
  NetSettings s = Node::DefaultSettings();
  s.LogicThreads = 3;
  NetManager manager(listener, s);
  EXPECT_THROW(manager.ManualReceive(), InvalidOperationException);  // not running
  EXPECT_EQ(manager.Sockets(), (std::array<int, 2>{-1, -1}));
  const int before = ThreadCount();
  ASSERT_TRUE(manager.Start(kIPv4Any, kIPv6Any, 0, true));
  EXPECT_EQ(ThreadCount(), before);
  const auto fds = manager.Sockets();
  ASSERT_GE(fds[0], 0);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(fds[0], reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(NetEndPoint(reinterpret_cast<sockaddr*>(&bound), len).Port(), manager.LocalPort());
  EXPECT_EQ(manager.ManualReceive(), 0);  // nothing waiting, and it does not block
  manager.ManualUpdate();
  manager.Stop();
  EXPECT_EQ(manager.Sockets(), (std::array<int, 2>{-1, -1}));
  EXPECT_THROW(manager.ManualUpdate(), InvalidOperationException);

  // A threaded manager has no manual calls.
  Node threaded;
  EXPECT_THROW(threaded.manager.ManualReceive(), InvalidOperationException);
  EXPECT_THROW(threaded.manager.ManualUpdate(), InvalidOperationException);
}

// Several receive sockets would share the port, and a manual owner reads
// only the first: a manual manager keeps one, so every client reaches it.
TEST(ManualModeTest, AManualServerHearsEveryClientWhateverItsReceiveThreads) {
  NetSettings s = Node::DefaultSettings();
  s.ReceiveThreads = 3;
  ManualNode server(s);
  std::vector<std::unique_ptr<Node>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Node>());
    clients.back()->manager.Connect("127.0.0.1", server.manager.LocalPort(), Bytes({1}));
  }
  EXPECT_TRUE(server.PumpUntil([&] { return server.connected.size() == clients.size(); }));
  for (auto& client : clients) EXPECT_TRUE(client->WaitFor([&] { return !client->connected.empty(); }));
}

struct LinkCase {
  const char* name;
  int loss_percent;  // both ways, with as many duplicates
};

class ManualClientTest : public ::testing::TestWithParam<LinkCase> {};

// Connect, reliable-ordered both ways (all, once, in order), then the
// client's own disconnect and, on a second connection, the server's.
TEST_P(ManualClientTest, TalksToAThreadedServer) {
  NetSettings s = Node::DefaultSettings();
  if (GetParam().loss_percent > 0) {
    s.SimulatePacketLoss = true;
    s.SimulationPacketLossChance = GetParam().loss_percent;
    s.SimulateDuplicates = true;
    s.SimulationDuplicateChance = GetParam().loss_percent;
    s.MaxConnectAttempts = 400;
    s.ReconnectDelay = 20;
  }
  Node server(s);
  ManualNode client(s);
  auto peer = client.manager.Connect("127.0.0.1", server.manager.LocalPort(), Bytes({4, 2}));
  ASSERT_TRUE(client.PumpUntil([&] { return !client.connected.empty(); }));
  ASSERT_TRUE(server.WaitFor([&] { return !server.connected.empty(); }));
  NetPeerPtr server_peer;
  {
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.requests, (std::vector<std::vector<std::uint8_t>>{Bytes({4, 2})}));
    server_peer = server.connected[0];
  }

  constexpr std::uint32_t kCount = 300;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    peer->Send(Numbered(i), DeliveryMethod::ReliableOrdered);
    server_peer->Send(Numbered(i), DeliveryMethod::ReliableOrdered);
    if (i % 20 == 19) {
      client.manager.TriggerUpdate();
      server.manager.TriggerUpdate();
      client.PumpFor(std::chrono::milliseconds(2));
    }
  }
  client.manager.TriggerUpdate();
  std::vector<std::uint32_t> all(kCount);
  std::iota(all.begin(), all.end(), 0u);
  ASSERT_TRUE(client.PumpUntil([&] {
    std::lock_guard lock(server.mutex);
    return client.received.size() >= kCount && server.received.size() >= kCount;
  }));
  client.PumpFor(std::chrono::milliseconds(50));  // late duplicates would show now
  {
    std::lock_guard lock(client.mutex);
    EXPECT_EQ(Numbers(client.received), all);
  }
  {
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(Numbers(server.received), all);
  }
  if (GetParam().loss_percent > 0) {  // the link really lost some, and a side resent (which one is chance)
    EXPECT_GT(client.manager.Statistics().PacketLoss() + server.manager.Statistics().PacketLoss(), 0u);
  }

  // The client closes: the server hears it, the client's own event says so.
  client.manager.DisconnectPeer(peer, Bytes({7}));
  ASSERT_TRUE(client.PumpUntil([&] {
    std::lock_guard lock(server.mutex);
    return !server.disconnected.empty();
  }));
  {
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.disconnected[0].reason, DisconnectReason::RemoteConnectionClose);
    EXPECT_EQ(server.disconnected[0].data, Bytes({7}));
  }
  {
    std::lock_guard lock(client.mutex);
    ASSERT_EQ(client.disconnected.size(), 1u);
    EXPECT_EQ(client.disconnected[0].reason, DisconnectReason::DisconnectPeerCalled);
  }

  // A second connection, closed by the server this time. Until the server's
  // answer to the close arrives the old peer holds the address, and Connect
  // would hand it back.
  ASSERT_TRUE(client.PumpUntil([&] { return client.manager.FirstPeer() == nullptr; }));
  client.manager.Connect("127.0.0.1", server.manager.LocalPort(), Bytes({5}));
  ASSERT_TRUE(client.PumpUntil([&] { return client.connected.size() == 2; }));
  ASSERT_TRUE(server.WaitFor([&] { return server.connected.size() == 2; }));
  NetPeerPtr second;
  {
    std::lock_guard lock(server.mutex);
    second = server.connected[1];
  }
  server.manager.DisconnectPeer(second, Bytes({8, 9}));  // its event comes on this thread
  ASSERT_TRUE(client.PumpUntil([&] { return client.disconnected.size() == 2; }));
  std::lock_guard lock(client.mutex);
  EXPECT_EQ(client.disconnected[1].reason, DisconnectReason::RemoteConnectionClose);
  EXPECT_EQ(client.disconnected[1].data, Bytes({8, 9}));
  EXPECT_EQ(client.manager.ConnectedPeersCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, ManualClientTest,
                         ::testing::Values(LinkCase{"Clean", 0}, LinkCase{"LosesAndDuplicatesAFifth", 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// The client's clock is a fake one: its passes come every UpdateTime, and
// its time-out exactly when the clock passes DisconnectTimeout without a
// word from the (stopped) server.
TEST(ManualModeTest, TimesOutOnItsOwnClock) {
  std::atomic<std::int64_t> clock{5'000'000'000};
  NetSettings s = Node::DefaultSettings();
  s.DisconnectTimeout = 1000;
  s.PingInterval = 100'000;  // no pings: nothing to answer once the server is gone
  Node server(s);
  ManualNode client(s, &clock);
  client.manager.Connect("127.0.0.1", server.manager.LocalPort(), Bytes({1}));
  ASSERT_TRUE(client.PumpUntil([&] { return !client.connected.empty(); }));
  ASSERT_TRUE(server.WaitFor([&] { return !server.connected.empty(); }));
  server.manager.Stop(false);  // gone without a disconnect message

  clock += 999'000;
  // A full pass was due (the clock moved past UpdateTime): the next is
  // UpdateTime away, and a call before then has nothing to do.
  EXPECT_EQ(client.manager.ManualUpdate(), 2'000);
  clock += 500;
  EXPECT_EQ(client.manager.ManualUpdate(), 1'500);
  EXPECT_EQ(client.manager.ConnectedPeersCount(), 1);
  clock += 2'000;
  client.manager.ManualUpdate();
  std::lock_guard lock(client.mutex);
  ASSERT_EQ(client.disconnected.size(), 1u);
  EXPECT_EQ(client.disconnected[0].reason, DisconnectReason::Timeout);
  EXPECT_EQ(client.manager.ConnectedPeersCount(), 0);
}

// A flush passes only where something was queued since the last one: with
// nothing to send the next pass stays where the period puts it, and a
// queued message leaves at once.
TEST(ManualModeTest, AFlushPassesOnlyWhereSomethingWasQueued) {
  std::atomic<std::int64_t> clock{5'000'000'000};
  NetSettings s = Node::DefaultSettings();
  s.PingInterval = 100'000;
  Node server(s);
  ManualNode client(s, &clock);
  client.manager.Connect("127.0.0.1", server.manager.LocalPort(), Bytes({1}));
  ASSERT_TRUE(client.PumpUntil([&] { return !client.connected.empty(); }));
  ASSERT_TRUE(server.WaitFor([&] { return !server.connected.empty(); }));
  const std::int64_t period = s.UpdateTime * 1000ll;

  clock += 100'000;
  client.manager.TriggerUpdate();  // what the handshake queued
  EXPECT_EQ(client.manager.ManualUpdate(), period);
  clock += 500;
  client.manager.TriggerUpdate();
  EXPECT_EQ(client.manager.ManualUpdate(), period - 500);

  NetPeerPtr peer;
  {
    std::lock_guard lock(client.mutex);
    peer = client.connected[0];
  }
  peer->Send(Numbered(7), DeliveryMethod::ReliableOrdered);
  client.manager.TriggerUpdate();
  EXPECT_EQ(client.manager.ManualUpdate(), period);
  ASSERT_TRUE(server.WaitFor([&] { return !server.received.empty(); }));
}

// An event raised inside ManualReceive may send, but not drive or stop the
// manager from inside itself.
TEST(ManualModeTest, RefusesReentryFromItsOwnEvents) {
  Node server;
  ManualNode client;
  std::vector<std::string> refused;
  client.listener.PeerConnectedEvent.Add([&](const NetPeerPtr& peer) {
    for (auto call : {+[](NetManager& m) { m.ManualUpdate(); }, +[](NetManager& m) { m.ManualReceive(); },
                      +[](NetManager& m) { m.Stop(); }}) {
      try {
        call(client.manager);
      } catch (const InvalidOperationException& e) {
        refused.push_back(e.what());
      }
    }
    peer->Send(Numbered(1), DeliveryMethod::ReliableOrdered);
  });
  client.manager.Connect("127.0.0.1", server.manager.LocalPort(), Bytes({1}));
  ASSERT_TRUE(client.PumpUntil([&] { return !client.connected.empty(); }));
  EXPECT_EQ(refused.size(), 3u);
  EXPECT_TRUE(client.manager.IsRunning());
  ASSERT_TRUE(client.PumpUntil([&] {
    std::lock_guard lock(server.mutex);
    return server.received.size() == 1;
  }));
}

}  // namespace
}  // namespace halvern::transport
