/*
 * Runs real managers against each other over loopback UDP and checks what each side's listener
 * recorded. Most tests connect Nodes, queue messages, call TriggerUpdate to send them without
 * waiting for the next pass, and wait for the other side's record. Records are filled from the
 * managers' threads, so a test holds the node's mutex to read them; where events are synced, they
 * are filled inside PollEvents on the test's own thread. Tests of malformed or stale traffic write
 * their datagrams by hand through a plain socket.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>

#include "TransportTestSupport.hpp"

namespace halvern::transport {
namespace {

using testing::Bytes;
using testing::ConnectPair;
using testing::Node;

// Number n in four little-endian bytes, then filler that depends on both n and the position, so a
// mixed-up or shifted payload shows. Message(1, 8) is 1, 0, 0, 0, 11, 12, 13, 14. The number is
// written whole, so a size below 4 still gives 4 bytes.
NetDataWriter Message(std::uint32_t n, int size = 8) {
  NetDataWriter w;
  w.Put(n);
  while (w.Length() < size) w.Put(static_cast<std::uint8_t>(n * 7 + w.Length()));
  return w;
}

TEST(NetManagerTest, ConnectCarriesPayloadAndAccepts) {
  Node server, client;
  auto peer = ConnectPair(client, server, Bytes({1, 2, 3}));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->State(), ConnectionState::Connected);
  {
    std::lock_guard lock(server.mutex);
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(server.requests[0], Bytes({1, 2, 3}));
  }
  EXPECT_EQ(server.manager.ConnectedPeersCount(), 1);
  EXPECT_EQ(client.manager.ConnectedPeersCount(), 1);
  // Size 4 leaves no room for filler, so the bytes expected below are just the number 42.
  peer->Send(Message(42, 4), DeliveryMethod::ReliableOrdered);
  client.manager.TriggerUpdate();
  ASSERT_TRUE(server.WaitFor([&] { return !server.received.empty(); }));
  std::lock_guard lock(server.mutex);
  EXPECT_EQ(server.received[0].data, Bytes({42, 0, 0, 0}));
  EXPECT_EQ(server.received[0].method, DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(server.received[0].channel, 0);
}

TEST(NetManagerTest, RejectDataReachesClientDisconnectEvent) {
  Node server, client;
  ConnectionRequestPtr kept;
  // Runs inside the server's request event. The first answer settles the request: a later Accept
  // returns no peer and a later Reject must not replace the data, which is why the client is
  // checked for the first pair of bytes.
  server.on_request = [&](ConnectionRequest& request) {
    request.Reject(Bytes({0x01, 0x04}));
    EXPECT_FALSE(request.Accept());  // answered once
    request.Reject(Bytes({9}));      // ignored
  };
  client.manager.Connect("127.0.0.1", server.manager.LocalPort(), Bytes({7}));
  ASSERT_TRUE(client.WaitFor([&] { return !client.disconnected.empty(); }));
  std::lock_guard lock(client.mutex);
  EXPECT_EQ(client.disconnected[0].reason, DisconnectReason::ConnectionRejected);
  EXPECT_EQ(client.disconnected[0].data, Bytes({0x01, 0x04}));
  // A rejected client gets a disconnect event without ever having had a connected one.
  EXPECT_TRUE(client.connected.empty());
  EXPECT_EQ(server.manager.ConnectedPeersCount(), 0);
}

TEST(NetManagerTest, StartFailsOnTakenPortAndRejectsBadArguments) {
  Node first;
  EventBasedNetListener listener;
  NetManager second(listener);
  // A failed Start must leave the manager as it was, not running; the Connect and Stop calls below
  // depend on that state.
  EXPECT_FALSE(second.Start(first.manager.LocalPort()));
  EXPECT_FALSE(second.IsRunning());
  EXPECT_THROW(second.Start(70000), ArgumentOutOfRangeException);
  EXPECT_THROW(second.Connect("127.0.0.1", 1, std::span<const std::uint8_t>{}), InvalidOperationException);
  second.Stop();  // not running: nothing happens
}

// Every method's guarantee over a link that loses, duplicates and reorders.
struct MethodCase {
  DeliveryMethod method;
  // Together with newest_only this promises only that the last message sent arrives, not all of
  // them, so the test waits and checks differently for that pair.
  bool reliable;
  bool ordered;      // delivered in send order (for sequenced: strictly increasing)
  bool newest_only;  // sequenced forms: older than the newest delivered are dropped
};

class DeliveryUnderBadNetworkTest : public ::testing::TestWithParam<MethodCase> {};

// Sends the same 300 numbered messages by each method; the flags of the case choose what to wait
// for and which checks apply to the numbers received.
TEST_P(DeliveryUnderBadNetworkTest, KeepsItsGuarantee) {
  const MethodCase c = GetParam();
  NetSettings bad = Node::DefaultSettings();
  bad.SimulatePacketLoss = true;
  bad.SimulationPacketLossChance = 20;
  bad.SimulateDuplicates = true;
  bad.SimulationDuplicateChance = 20;
  bad.SimulateLatency = true;
  bad.SimulationMinLatency = 1;
  bad.SimulationMaxLatency = 15;
  bad.MaxConnectAttempts = 400;  // 8 s of attempts: a loaded sanitizer run must not fail the handshake
  bad.ReconnectDelay = 20;
  bad.MergeEnabled = false;  // one message per datagram, so that each meets the bad link alone
  // Both ends get the bad settings, so the handshake and the acknowledgements suffer as the data
  // does.
  Node server(bad), client(bad);
  auto peer = ConnectPair(client, server);
  ASSERT_TRUE(peer);
  constexpr std::uint32_t kCount = 300;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    peer->Send(Message(i, 16), c.method);
    // Flushes after messages 19, 39 and so on up to 299, fifteen batches in all. The 2 ms pause is
    // shorter than the 15 ms latency limit, so datagrams of neighbouring batches can overtake each
    // other.
    if (i % 20 == 19) {
      client.manager.TriggerUpdate();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  client.manager.TriggerUpdate();
  if (c.reliable && !c.newest_only) {
    ASSERT_TRUE(server.WaitFor([&] { return server.received.size() >= kCount; }, std::chrono::seconds(10)));
  } else if (c.reliable) {
    // Reliable sequenced: the newest message always arrives.
    ASSERT_TRUE(server.WaitFor(
        [&] {
          // Looks at the last record only: once 299 has been delivered, a sequenced method may
          // deliver nothing after it.
          if (server.received.empty()) return false;
          NetDataReader r(server.received.back().data);
          return r.GetUInt() == kCount - 1;
        },
        std::chrono::seconds(10)));
  } else {
    // Nothing is promised to arrive, so there is no condition to wait for; the fixed time is ten
    // times the longest simulated latency.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // late duplicates would show now
  std::lock_guard lock(server.mutex);
  std::vector<std::uint32_t> got;
  for (auto& m : server.received) {
    ASSERT_EQ(m.data.size(), 16u);
    NetDataReader r(m.data);
    std::uint32_t n = r.GetUInt();
    EXPECT_EQ(m.data, Message(n, 16).CopyData()) << "corrupt message " << n;
    EXPECT_EQ(m.method, c.method);
    got.push_back(n);
  }
  // Unreliable has no sequence to recognise a copy by, so the link's duplicates may reach the
  // listener; for the other methods a repeated number is a failure.
  if (c.method != DeliveryMethod::Unreliable) {
    std::set<std::uint32_t> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size()) << "duplicate delivered";
  }
  if (c.ordered) {
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  }
  if (c.newest_only) {
    // Finds a neighbour pair where the first is not smaller, so finding none means strictly
    // increasing. The numbers 3, 5, 5 would pass is_sorted above but are caught here.
    EXPECT_TRUE(std::adjacent_find(got.begin(), got.end(), std::greater_equal<>()) == got.end());
  }
  if (c.reliable && !c.newest_only) {
    std::vector<std::uint32_t> all(kCount);
    std::iota(all.begin(), all.end(), 0u);
    // Sorting lets the unordered method share this comparison. It changes got in place, so it has
    // to stay after the order checks above.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, all);
  }
  // The link really lost something where the method allows it.
  std::set<std::uint32_t> distinct(got.begin(), got.end());
  // With each message alone in its datagram and a fifth of them lost, the chance that all 300 get
  // through is about 0.8 to the 300th power, far below one in a billion. A full set would
  // therefore mean that the simulation was not at work.
  if (!c.reliable || c.newest_only) {
    EXPECT_LT(distinct.size(), kCount);
  }
}

// The flags follow the order of MethodCase: reliable, ordered, newest_only. The text from ToString
// becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Methods, DeliveryUnderBadNetworkTest,
                         ::testing::Values(MethodCase{DeliveryMethod::ReliableOrdered, true, true, false},
                                           MethodCase{DeliveryMethod::ReliableUnordered, true, false, false},
                                           MethodCase{DeliveryMethod::ReliableSequenced, true, true, true},
                                           MethodCase{DeliveryMethod::Sequenced, false, true, true},
                                           MethodCase{DeliveryMethod::Unreliable, false, false, false}),
                         [](const auto& info) { return std::string(ToString(info.param.method)); });

// 64 KiB is more than one UDP datagram can carry, so each big message must travel in parts, and
// with a tenth of the datagrams lost some parts need resending before the message is whole.
TEST(NetManagerTest, LargeReliableMessagesAreFragmentedAndReassembled) {
  NetSettings lossy = Node::DefaultSettings();
  lossy.SimulatePacketLoss = true;
  lossy.SimulationPacketLossChance = 10;
  lossy.MaxConnectAttempts = 400;  // 8 s of attempts: a loaded sanitizer run must not fail the handshake
  lossy.ReconnectDelay = 20;
  Node server(lossy), client(lossy);
  auto peer = ConnectPair(client, server);
  ASSERT_TRUE(peer);
  std::vector<std::uint8_t> big(64 * 1024);
  // i * 31 alone repeats every 256 bytes; adding i / 251 shifts each repeat, so parts joined in
  // the wrong order show. Byte 0 is 0 and byte 256 is 1.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  peer->Send(big, DeliveryMethod::ReliableOrdered);
  peer->Send(Bytes({5}), DeliveryMethod::ReliableOrdered);
  peer->Send(big, DeliveryMethod::ReliableUnordered);
  client.manager.TriggerUpdate();
  ASSERT_TRUE(server.WaitFor([&] { return server.received.size() >= 3; }, std::chrono::seconds(10)));
  std::lock_guard lock(server.mutex);
  int big_ordered = 0;
  for (auto& m : server.received) {
    if (m.method == DeliveryMethod::ReliableOrdered && m.data.size() == 1) {
      // Records are in arrival order, so the big ordered message, sent first, must already be
      // counted when the one-byte one is met. The unordered copy may come anywhere and is not
      // counted.
      EXPECT_EQ(big_ordered, 1);
    }
    if (m.data.size() == big.size()) {
      EXPECT_EQ(m.data, big);
      if (m.method == DeliveryMethod::ReliableOrdered) ++big_ordered;
    }
  }
  EXPECT_EQ(big_ordered, 1);
}

// A fan-out reaches every connected peer of the list, whole messages and
// fragmented ones alike; a gone peer and an empty slot are skipped, and a
// message no peer can take is refused with nothing queued.
TEST(NetManagerTest, SendToPeersReachesEachConnectedPeerOfTheList) {
  Node server, first, second, gone;
  ASSERT_TRUE(ConnectPair(first, server));
  ASSERT_TRUE(ConnectPair(second, server));
  ASSERT_TRUE(ConnectPair(gone, server));
  std::vector<NetPeerPtr> peers;
  {
    std::lock_guard lock(server.mutex);
    // A copy, so the sends below do not need the server's mutex. Taking slot 2 to be gone's peer
    // relies on the connections having been made one after another.
    peers = server.connected;
  }
  ASSERT_EQ(peers.size(), 3u);
  // The peer object stays in the list after it is disconnected, which makes it the gone peer the
  // fan-out has to skip.
  server.manager.DisconnectPeerForce(peers[2]);
  peers.push_back(nullptr);
  std::vector<std::uint8_t> big(5000);
  // The values wrap at 256, so byte 300 is 44.
  std::iota(big.begin(), big.end(), 0);
  const NetDataWriter small = Message(1, 8);
  const std::vector<std::uint8_t> small_bytes(small.AsSpan().begin(), small.AsSpan().end());
  server.manager.SendToPeers(peers, small_bytes, DeliveryMethod::ReliableOrdered);
  server.manager.SendToPeers(peers, big, DeliveryMethod::ReliableOrdered);
  // Unreliable messages are never split. The refusal must come before anything is queued, or the
  // clients below would end up with more than two messages.
  EXPECT_THROW(server.manager.SendToPeers(peers, big, DeliveryMethod::Unreliable), TooBigPacketException);
  server.manager.TriggerUpdate();
  for (Node* client : {&first, &second}) {
    ASSERT_TRUE(client->WaitFor([&] { return client->received.size() == 2; }));
    std::lock_guard lock(client->mutex);
    EXPECT_EQ(client->received[0].data, small_bytes);
    EXPECT_EQ(client->received[1].data, big);
  }
  EXPECT_EQ(gone.ReceivedCount(), 0u);
}

TEST(NetManagerTest, MethodsThatAreNeverFragmentedRefuseOversizedMessages) {
  NetSettings fixed_mtu = Node::DefaultSettings();
  fixed_mtu.MtuDiscovery = false;  // the limit must not move during the test
  Node server(fixed_mtu), client(fixed_mtu);
  auto peer = ConnectPair(client, server);
  ASSERT_TRUE(peer);
  int max = peer->GetMaxSinglePacketSize(DeliveryMethod::Unreliable);
  // The difference is the header: one byte for unreliable, four for sequenced. An MTU of 1000
  // would leave 999 and 996 bytes of payload.
  EXPECT_EQ(max, peer->Mtu() - 1);
  EXPECT_EQ(peer->GetMaxSinglePacketSize(DeliveryMethod::Sequenced), peer->Mtu() - 4);
  // As long as the whole MTU, so it is over the unreliable limit by exactly one byte.
  std::vector<std::uint8_t> too_big(static_cast<std::size_t>(peer->Mtu()));
  try {
    peer->Send(too_big, DeliveryMethod::Unreliable);
    FAIL() << "expected TooBigPacketException";
  } catch (const TooBigPacketException& e) {
    // Compares the whole text, so any change of wording in the exception has to be made here too.
    EXPECT_EQ(std::string(e.what()), "Unreliable or ReliableSequenced packet size exceeded maximum of " +
                                         std::to_string(max) +
                                         " bytes, Check allowed size by GetMaxSinglePacketSize()");
  }
  EXPECT_THROW(peer->Send(too_big, DeliveryMethod::ReliableSequenced), TooBigPacketException);
  EXPECT_THROW(peer->Send(too_big, DeliveryMethod::Sequenced), TooBigPacketException);
  // ReliableOrdered could split a message of this size; what is refused here is channel 1, hence
  // the different exception.
  EXPECT_THROW(peer->Send(too_big, 1, DeliveryMethod::ReliableOrdered), ArgumentOutOfRangeException);
}

TEST(NetManagerTest, ShutdownReportsWhatItDid) {
  Node server, client;
  auto peer = ConnectPair(client, server);
  ASSERT_TRUE(peer);
  NetPeerPtr server_peer;
  {
    std::lock_guard lock(server.mutex);
    server_peer = server.connected[0];
  }
  // Read before the shutdown, to check afterwards that the id no longer finds a peer and is then
  // given out again.
  int id = server_peer->Id();
  EXPECT_EQ(server.manager.GetPeerById(id), server_peer);
  // A forced shutdown sends nothing: the client only learns by time-out.
  EXPECT_EQ(server_peer->Shutdown(nullptr, 0, 0, true), ShutdownResult::WasConnected);
  // The second call finds the peer already shut down and reports that it did nothing; it must not
  // raise a second event either, as the count of one below shows.
  EXPECT_EQ(server_peer->Shutdown(nullptr, 0, 0, true), ShutdownResult::None);
  EXPECT_EQ(server.manager.ConnectedPeersCount(), 0);
  EXPECT_EQ(server.manager.GetPeerById(id), nullptr);
  {
    // Read without a wait, so the event must have been recorded by the time Shutdown returns.
    std::lock_guard lock(server.mutex);
    ASSERT_EQ(server.disconnected.size(), 1u);
    EXPECT_EQ(server.disconnected[0].reason, DisconnectReason::DisconnectPeerCalled);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The client has heard nothing, so it still believes in the connection; this needs the 30 ms
  // above to be well within its time-out.
  EXPECT_EQ(peer->State(), ConnectionState::Connected);
  // The freed id goes to the next peer.
  Node second;
  ASSERT_TRUE(ConnectPair(second, server));
  std::lock_guard lock(server.mutex);
  EXPECT_EQ(server.connected.back()->Id(), id);
}

TEST(NetManagerTest, StopSendsDisconnectsWithoutLocalEvents) {
  Node server, a, b;
  ASSERT_TRUE(ConnectPair(a, server));
  ASSERT_TRUE(ConnectPair(b, server));
  // A client can learn that it is connected before the server's own event is recorded, so both
  // server events are awaited before the peers are counted.
  ASSERT_TRUE(server.WaitFor([&] { return server.connected.size() == 2; }));
  std::vector<NetPeerPtr> peers;
  server.manager.GetPeersNonAlloc(peers, ConnectionState::Connected);
  EXPECT_EQ(peers.size(), 2u);
  server.manager.Stop(true);
  EXPECT_FALSE(server.manager.IsRunning());
  EXPECT_EQ(server.manager.ConnectedPeersCount(), 0);
  for (Node* n : {&a, &b}) {
    ASSERT_TRUE(n->WaitFor([&] { return !n->disconnected.empty(); }));
    std::lock_guard lock(n->mutex);
    // Stop tells the remote sides, which see a close by the other end, while the stopped manager
    // raises no disconnect event for its own peers.
    EXPECT_EQ(n->disconnected[0].reason, DisconnectReason::RemoteConnectionClose);
  }
  std::lock_guard lock(server.mutex);
  EXPECT_TRUE(server.disconnected.empty());
}

TEST(NetManagerTest, PeerCountAndStatistics) {
  Node server, client;
  auto peer = ConnectPair(client, server);
  ASSERT_TRUE(peer);
  EXPECT_EQ(server.manager.FirstPeer()->EndPoint().Port(), client.manager.LocalPort());
  for (int i = 0; i < 50; ++i)
    peer->Send(Message(static_cast<std::uint32_t>(i), 64), DeliveryMethod::ReliableOrdered);
  client.manager.TriggerUpdate();
  ASSERT_TRUE(server.WaitFor([&] { return server.received.size() == 50; }));
  // The wait below reads these counters again and again, so they have to refer to the live values,
  // not to a copy taken here.
  const auto& cs = client.manager.Statistics();
  const auto& ss = server.manager.Statistics();
  ASSERT_TRUE(client.WaitFor([&] { return ss.PacketsSent() >= 2 && cs.PacketsReceived() >= 2; }));
  EXPECT_GE(cs.BytesSent(), 50u * 64u);  // merged into few datagrams, but every byte counted
  EXPECT_GE(ss.BytesReceived(), 50u * 64u);
  // Loopback loses nothing, but while a starved receiver is silent the sender
  // probes it every few milliseconds, one datagram and one counted loss each;
  // apart from those, the 50 messages left merged.
  EXPECT_LT(cs.PacketsSent(), 50u + cs.PacketLoss());
  int count = 0;
  server.manager.ForEachPeer([&](const NetPeerPtr&) { ++count; });
  EXPECT_EQ(count, 1);
  EXPECT_EQ(server.manager.ConnectedPeersCount(), 1);
}

TEST(NetManagerTest, SyncedEventsWaitForPollOnTheCallingThread) {
  NetSettings synced = Node::DefaultSettings();
  synced.UnsyncedEvents = false;
  Node server(synced), client;
  client.manager.Connect("127.0.0.1", server.manager.LocalPort(), Bytes({}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // No lock is needed: with synced events the handlers run only inside PollEvents, which this
  // thread has not called yet.
  EXPECT_TRUE(server.requests.empty());  // nothing happens without a poll
  auto caller = std::this_thread::get_id();
  std::thread::id handler_thread;
  // Leaves the thread's id behind as proof of where the event ran; an id still at its default
  // value means that it has not run.
  auto token = server.listener.PeerConnectedEvent.Add(
      [&](const NetPeerPtr&) { handler_thread = std::this_thread::get_id(); });
  // The request, accepted in its handler; the connected event is queued in turn.
  for (int i = 0; i < 5000 && server.requests.empty(); ++i) {
    // The loop stops right after the poll that handled the request, so the next checks see the
    // state between that poll and the one that delivers the connected event.
    server.manager.PollEvents();
    if (server.requests.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(handler_thread, std::thread::id());
  server.manager.PollEvents();
  EXPECT_EQ(handler_thread, caller);
  // The handler refers to handler_thread, a local that is destroyed before the server, so it is
  // taken off the listener while both still exist.
  server.listener.PeerConnectedEvent.Remove(token);
  ASSERT_TRUE(client.WaitFor([&] { return !client.connected.empty(); }));
}

// Raw datagrams from a plain socket, to play a misbehaving or stale client.
class RawSocket {
 public:
  RawSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so the system picks a free one and each RawSocket looks like a
    // different remote end to the server.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // 200 ms, so a datagram that never comes ends Receive instead of hanging the test.
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawSocket() { close(fd_); }
  // An empty vector still sends a datagram, one of zero length, which the bad datagram test uses.
  void SendTo(int port, const std::vector<std::uint8_t>& bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  // The next datagram whose kind (low five bits) is kind; empty on time-out.
  std::vector<std::uint8_t> Receive(int kind) {
    for (int i = 0; i < 50; ++i) {
      std::uint8_t buf[2048];
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      // Covers the time-out and an empty datagram alike, and keeps the next line from reading
      // buf[0] when nothing was written to it.
      if (n <= 0) return {};
      // The bits above the kind are masked off, so an accept for connection number 1, 0x26, still
      // matches kind 6. Other kinds are skipped, up to 50 datagrams in all.
      if ((buf[0] & 0x1F) == kind) return {buf, buf + n};
    }
    return {};
  }

 private:
  int fd_;
};

// A connect request without payload: kind and connection number in byte 0, the protocol number in
// bytes 1 to 4 and the time in bytes 5 to 12, copied in the machine's byte order. Number 1 gives a
// first byte of 5 + 32 = 37. The number must stay below 4, since 4 would set the top bit, which
// marks a fragment.
std::vector<std::uint8_t> ConnectRequestBytes(int number, std::int64_t time) {
  std::vector<std::uint8_t> p(13);
  p[0] = static_cast<std::uint8_t>(5 | (number << 5));
  std::uint32_t protocol = 0x31544C48;
  std::memcpy(p.data() + 1, &protocol, 4);
  std::memcpy(p.data() + 5, &time, 8);
  return p;
}

TEST(NetManagerTest, StaleConnectionNumberIsIgnored) {
  Node server;
  RawSocket raw;
  int port = server.manager.LocalPort();
  raw.SendTo(port, ConnectRequestBytes(1, 1000));
  auto accept = raw.Receive(6);
  ASSERT_EQ(accept.size(), 13u);
  // The accept carries the request's connection number back, and the server then expects that
  // number in this client's packets.
  EXPECT_EQ(accept[0] >> 5, 1);
  // An unreliable packet of connection number 0 (an earlier connection) is dropped...
  raw.SendTo(port, Bytes({0 | (0 << 5), 0xAA}));
  // ...and one of the current number is delivered.
  raw.SendTo(port, Bytes({0 | (1 << 5), 0xBB}));
  ASSERT_TRUE(server.WaitFor([&] { return !server.received.empty(); }));
  // The stale packet was sent first, but the pause also gives it time to show if it were delivered
  // late; the count of one then covers both cases.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard lock(server.mutex);
  ASSERT_EQ(server.received.size(), 1u);
  EXPECT_EQ(server.received[0].data, Bytes({0xBB}));
}

TEST(NetManagerTest, BadDatagramsAreDroppedWithoutHarm) {
  Node server, client;
  auto peer = ConnectPair(client, server);
  ASSERT_TRUE(peer);
  RawSocket raw;
  int port = server.manager.LocalPort();
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},                                 // empty
      {31},                               // unknown kind
      {1, 0},                             // truncated channelled
      {0x81, 0, 0, 2, 1, 0, 9, 0, 2, 0},  // fragment without a connection
      {12, 5, 0, 1},                      // merged with a bad length
      {12, 0, 0},                         // merged with a zero length
      {2, 2, 0, 0},                       // short ack
      {5, 1, 2},                          // short connect request
      {7, 0, 0, 0, 0, 0, 0, 0, 0},        // disconnect from a stranger: answered, nothing else
  };
  // This round comes from a socket without a connection, so the datagrams must be stopped by the
  // length, kind and peer checks.
  for (const auto& d : bad) raw.SendTo(port, d);
  // A connected stranger sending nonsense: huge fragment totals, parts past the total, bogus sequences.
  raw.SendTo(port, ConnectRequestBytes(0, 5));
  // Once accepted, the same socket counts as a peer, and what follows gets past the connection
  // check to the channel, fragment and window checks.
  ASSERT_EQ(raw.Receive(6).size(), 13u);
  // After the first byte come the sequence (two bytes), the channel byte, the fragment id, the
  // part and the total (two bytes each, low byte first), then one byte of data. The channel sits
  // above the low two bits of its byte, so 2 is channel 0 and 255 is channel 63.
  raw.SendTo(port, Bytes({0x81, 0, 0, 2, 1, 0, 0, 0, 0xFF, 0xFF, 1}));  // total 65535
  raw.SendTo(port, Bytes({0x81, 1, 0, 2, 1, 0, 5, 0, 2, 0, 1}));        // part 5 of 2
  raw.SendTo(port, Bytes({0x81, 2, 0, 2, 1, 0, 0, 0, 0, 0, 1}));        // total 0
  raw.SendTo(port, Bytes({0x01, 0x00, 0x80, 2, 1}));                    // far outside the window
  raw.SendTo(port, Bytes({0x01, 3, 0, 255, 1}));                        // channel 63, not configured
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(server.mutex);
    EXPECT_TRUE(server.received.empty());
    // One request from the real client and one from the raw socket; the truncated one must not
    // reach the listener.
    EXPECT_EQ(server.requests.size(), 2u);
  }
  // The real client is unaffected.
  peer->Send(Bytes({1, 2}), DeliveryMethod::ReliableOrdered);
  client.manager.TriggerUpdate();
  ASSERT_TRUE(server.WaitFor([&] { return server.received.size() == 1; }));
  EXPECT_EQ(client.manager.ConnectedPeersCount(), 1);
}

TEST(NetManagerTest, UnpolledMessagesHoldBackTheSenderWithoutLoss) {
  NetSettings synced = Node::DefaultSettings();
  synced.UnsyncedEvents = false;
  synced.MaxPeerReceiveBufferBytes = 2000;
  Node server(synced), client;
  client.manager.Connect("127.0.0.1", server.manager.LocalPort(), Bytes({}));
  // Without these polls the server would never run its request handler, so the client would not be
  // accepted. Reading connected without the lock is fine here because this thread fills it.
  for (int i = 0; i < 200 && server.connected.empty(); ++i) {
    server.manager.PollEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(client.WaitFor([&] { return !client.connected.empty(); }));
  NetPeerPtr peer;
  {
    std::lock_guard lock(client.mutex);
    peer = client.connected[0];
  }
  constexpr std::uint32_t kCount = 100;
  // 100 messages of 100 bytes are 10,000 bytes, five times what the server may hold for one peer,
  // so most must be turned away at first.
  for (std::uint32_t i = 0; i < kCount; ++i) peer->Send(Message(i, 100), DeliveryMethod::ReliableOrdered);
  client.manager.TriggerUpdate();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.manager.PollEvents(1);  // one at a time: the queue is capped meanwhile
  // At most one, not exactly one: the single event taken by that poll need not be a received
  // message.
  EXPECT_LE(server.ReceivedCount(), 1u);
  server.manager.PollEvents();
  // About 2000 bytes were let in before this poll; the receive thread may
  // refill the queue while the poll drains it, but the rest waits for resends.
  EXPECT_LT(server.ReceivedCount(), kCount);
  // Each poll makes room, and the messages refused earlier come in again as the client resends
  // them. The loop ends after about 2 s of pauses if that stops working.
  for (int i = 0; i < 1000 && server.ReceivedCount() < kCount; ++i) {
    server.manager.PollEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard lock(server.mutex);
  ASSERT_EQ(server.received.size(), kCount);
  // Comparing by index checks order as well as content: a message that was refused and resent must
  // still take its place in the sequence.
  for (std::uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(server.received[i].data, Message(i, 100).CopyData());
}

TEST(NetManagerTest, ConnectRequestFloodIsBounded) {
  NetSettings capped = Node::DefaultSettings();
  capped.MaxPendingConnectionRequests = 4;
  Node server(capped);
  server.on_request = [](ConnectionRequest&) {};  // never answered: they stay pending
  // Held by pointer because a growing vector would copy a RawSocket held by value, and destroying
  // the old one would close the descriptor the copy still uses.
  std::vector<std::unique_ptr<RawSocket>> sockets;
  for (int i = 0; i < 10; ++i) {
    sockets.push_back(std::make_unique<RawSocket>());
    // Every socket has its own port, so these are ten separate requests and not repeats of one.
    sockets.back()->SendTo(server.manager.LocalPort(), ConnectRequestBytes(0, 1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(server.mutex);
  // The first four fill the limit and, never being answered, keep their places; the other six
  // raise no event.
  EXPECT_EQ(server.requests.size(), 4u);
}

}  // namespace
}  // namespace halvern::transport
