#include <gtest/gtest.h>

#include "TransportTestSupport.hpp"

namespace halvern::transport {
namespace {

using testing::Bytes;
using testing::ConnectPair;
using testing::Node;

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
  NetDataWriter w;
  w.Put(std::int32_t{42});
  peer->Send(w, DeliveryMethod::ReliableOrdered);
  client.manager.TriggerUpdate();
  ASSERT_TRUE(server.WaitFor([&] { return !server.received.empty(); }));
  std::lock_guard lock(server.mutex);
  EXPECT_EQ(server.received[0].data, Bytes({42, 0, 0, 0}));
  EXPECT_EQ(server.received[0].method, DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(server.received[0].channel, 0);
}

}  // namespace
}  // namespace halvern::transport
