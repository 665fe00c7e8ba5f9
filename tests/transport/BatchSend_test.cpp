// A batch of messages to the same peers (SendBatchToPeers) puts on the wire
// exactly what sending each message in turn to the same peers but its one
// excepted peer does: the same datagrams, to the same peers, in the same
// order, across runs longer than one lock's share, fragments, and a message
// too big for its method (skipped, and thrown once the rest are queued).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ManagerCore.hpp"
#include "halvern/transport/NetManager.hpp"

namespace halvern::transport {
namespace {

using detail::ThreadContext;

constexpr int kPeers = 5;

// A manager without sockets on a fixed clock, with kPeers peers connected
// from 127.0.0.1:41000 and up; every datagram it sends is recorded.
struct Server {
  Server() : manager(listener, Settings()) {
    listener.ConnectionRequestEvent.Add(
        [this](const ConnectionRequestPtr& r) { peers.push_back(r->Accept()); });
    manager.Core().UseClock(&clock);
    manager.Core().SetSink([this](const NetEndPoint& to, std::span<const std::uint8_t> d) {
      sent.emplace_back(to.ToString(), std::vector<std::uint8_t>(d.begin(), d.end()));
    });
    manager.Core().StartWithoutSockets();
    std::vector<std::uint8_t> request(detail::kConnectRequestHeaderSize);
    request.resize(static_cast<std::size_t>(detail::WriteConnectRequest(request.data(), 0, 1)));
    for (int i = 0; i < kPeers; ++i) {
      manager.Core().ProcessDatagram(ctx, *NetEndPoint::Parse("127.0.0.1", 41000 + i), request);
      manager.Core().FinishBatch(ctx);
    }
  }
  // The records outlive the manager's last datagrams (Stop's disconnects).
  ~Server() { manager.Stop(); }
  static NetSettings Settings() {
    NetSettings s;
    s.UnsyncedEvents = true;
    s.MtuDiscovery = false;  // 508 bytes: the large messages go in fragments
    return s;
  }
  // Two logic passes, far enough apart for every queued packet to leave.
  void Pass() {
    for (int i = 0; i < 2; ++i) {
      clock.fetch_add(20'000);
      manager.Core().RunLogicOnce(ctx, clock.load());
    }
  }

  std::atomic<std::int64_t> clock{1'000'000};
  EventBasedNetListener listener;
  NetManager manager;
  ThreadContext ctx{manager.Core()};
  std::vector<NetPeerPtr> peers;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sent;
};

struct BatchCase {
  DeliveryMethod method;
  bool too_big;  // one message is past what one packet of the method carries
};

class BatchSendTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchSendTest, SendsWhatOneSendPerMessageSends) {
  const BatchCase c = GetParam();
  Server batched;
  Server single;
  ASSERT_EQ(batched.peers.size(), static_cast<std::size_t>(kPeers));
  ASSERT_EQ(single.peers.size(), static_cast<std::size_t>(kPeers));
  batched.Pass();
  single.Pass();
  batched.sent.clear();
  single.sent.clear();

  // More than two runs of the batch; sizes from empty to several fragments
  // for the methods that fragment; the excepted peer changes from message to
  // message, and some messages go to every peer.
  const int count = 2 * static_cast<int>(detail::ManagerCore::kSendRun) + 7;
  const bool fragments =
      c.method == DeliveryMethod::ReliableOrdered || c.method == DeliveryMethod::ReliableUnordered;
  std::vector<std::vector<std::uint8_t>> bodies;
  for (int i = 0; i < count; ++i) {
    int size = (i * 37) % 300;
    if (fragments && i % 50 == 3) size = 1500;
    if (c.too_big && i == 70) size = 700;
    bodies.emplace_back(static_cast<std::size_t>(size), static_cast<std::uint8_t>(i));
  }
  auto except_of = [](int i) { return i % 4 == 0 ? -1 : i % kPeers; };

  std::vector<BatchedMessage> messages;
  for (int i = 0; i < count; ++i) {
    const int except = except_of(i);
    messages.push_back({bodies[static_cast<std::size_t>(i)],
                        except < 0 ? nullptr : batched.peers[static_cast<std::size_t>(except)].get()});
  }
  bool batch_threw = false;
  try {
    batched.manager.SendBatchToPeers(batched.peers, messages, c.method);
  } catch (const TooBigPacketException&) {
    batch_threw = true;
  }
  int single_threw = 0;
  for (int i = 0; i < count; ++i) {
    std::vector<NetPeerPtr> to;
    for (int p = 0; p < kPeers; ++p)
      if (p != except_of(i)) to.push_back(single.peers[static_cast<std::size_t>(p)]);
    try {
      single.manager.SendToPeers(to, bodies[static_cast<std::size_t>(i)], c.method);
    } catch (const TooBigPacketException&) {
      ++single_threw;
    }
  }
  EXPECT_EQ(batch_threw, c.too_big);
  EXPECT_EQ(single_threw, c.too_big ? 1 : 0);

  batched.Pass();
  single.Pass();
  ASSERT_FALSE(single.sent.empty());
  EXPECT_EQ(batched.sent, single.sent);
  // Every message but the too big one reached its peers.
  std::size_t bytes = 0;
  for (const auto& [to, d] : batched.sent) bytes += d.size();
  std::size_t wanted = 0;
  for (int i = 0; i < count; ++i) {
    if (c.too_big && i == 70) continue;
    wanted += bodies[static_cast<std::size_t>(i)].size() * (except_of(i) < 0 ? kPeers : kPeers - 1);
  }
  EXPECT_GT(bytes, wanted);
}

INSTANTIATE_TEST_SUITE_P(Methods, BatchSendTest,
                         ::testing::Values(BatchCase{DeliveryMethod::ReliableOrdered, false},
                                           BatchCase{DeliveryMethod::ReliableUnordered, false},
                                           BatchCase{DeliveryMethod::ReliableSequenced, true},
                                           BatchCase{DeliveryMethod::Sequenced, true},
                                           BatchCase{DeliveryMethod::Unreliable, false},
                                           BatchCase{DeliveryMethod::Unreliable, true}));

TEST(BatchSendTest, APeerThatIsGoneIsSkippedAndTheOthersServed) {
  Server server;
  ASSERT_EQ(server.peers.size(), static_cast<std::size_t>(kPeers));
  server.Pass();
  server.manager.DisconnectPeerForce(server.peers[1]);
  server.sent.clear();
  std::vector<std::uint8_t> body(40, 0x5A);
  const std::vector<BatchedMessage> messages(3, BatchedMessage{body, server.peers[2].get()});
  std::vector<NetPeerPtr> peers = server.peers;
  peers.push_back(nullptr);
  server.manager.SendBatchToPeers(peers, messages, DeliveryMethod::ReliableOrdered);
  server.Pass();
  std::set<std::string> to;
  for (const auto& [address, d] : server.sent)
    if (d.size() > body.size()) to.insert(address);
  EXPECT_EQ(to, (std::set<std::string>{"127.0.0.1:41000", "127.0.0.1:41003", "127.0.0.1:41004"}));
}

}  // namespace
}  // namespace halvern::transport
