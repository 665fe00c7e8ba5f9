// Reassembly under pressure, driven datagram by datagram into a manager that
// has no sockets: a fragment that was acknowledged is never lost, even when
// every reassembly slot is busy at the moment it leaves the early buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ManagerCore.hpp"

namespace halvern::transport {
namespace {

using detail::ManagerCore;
using detail::ThreadContext;

std::vector<std::uint8_t> Channeled(std::uint16_t seq, std::uint8_t channel_byte,
                                    std::vector<std::uint8_t> data) {
  std::vector<std::uint8_t> p = {0x01, 0, 0, channel_byte};
  std::memcpy(p.data() + 1, &seq, 2);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

std::vector<std::uint8_t> Fragment(std::uint16_t seq, std::uint8_t channel_byte, std::uint16_t id,
                                   std::uint16_t part, std::uint16_t total, std::vector<std::uint8_t> data) {
  std::vector<std::uint8_t> p = {0x81, 0, 0, channel_byte, 0, 0, 0, 0, 0, 0};
  std::memcpy(p.data() + 1, &seq, 2);
  std::memcpy(p.data() + 4, &id, 2);
  std::memcpy(p.data() + 6, &part, 2);
  std::memcpy(p.data() + 8, &total, 2);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

struct Receiver {
  Receiver() : manager(listener, Settings()) {
    listener.ConnectionRequestEvent.Add([](const ConnectionRequestPtr& r) { r->Accept(); });
    listener.NetworkReceiveEvent.Add(
        [this](const NetPeerPtr&, NetPacketReader& reader, std::uint8_t, DeliveryMethod method) {
          received.push_back({method, reader.GetRemainingBytes()});
        });
    manager.Core().StartWithoutSockets();
    std::vector<std::uint8_t> request(13);
    request[0] = 0x05;
    std::uint32_t protocol = detail::kProtocolId;
    std::int64_t time = 1;
    std::memcpy(request.data() + 1, &protocol, 4);
    std::memcpy(request.data() + 5, &time, 8);
    Feed(request);
  }
  static NetSettings Settings() {
    NetSettings s;
    s.UnsyncedEvents = true;
    return s;
  }
  void Feed(const std::vector<std::uint8_t>& datagram) {
    manager.Core().ProcessDatagram(ctx, from, datagram);
    manager.Core().FinishBatch(ctx);
  }

  EventBasedNetListener listener;
  NetManager manager;
  ThreadContext ctx{manager.Core()};
  NetEndPoint from = *NetEndPoint::Parse("127.0.0.1", 40000);
  std::vector<std::pair<DeliveryMethod, std::vector<std::uint8_t>>> received;
};

TEST(ReassemblyTest, AckedOrderedFragmentWaitsForASlotInsteadOfBeingLost) {
  constexpr std::uint8_t kUnordered = 0;  // channel 0, ReliableUnordered
  constexpr std::uint8_t kOrdered = 2;    // channel 0, ReliableOrdered
  Receiver rx;
  ASSERT_EQ(rx.manager.ConnectedPeersCount(), 1);
  // Every reassembly slot is taken by a half-received unordered message.
  constexpr int kSlots = 128;
  for (int i = 0; i < kSlots; ++i) {
    rx.Feed(Fragment(static_cast<std::uint16_t>(i), kUnordered, static_cast<std::uint16_t>(i), 0, 2, {1}));
  }
  // Ordered sequence 1 (a one-part fragmented message) comes ahead of 0 and
  // is held, and acknowledged; then 0 arrives and 1 leaves the early buffer
  // while no slot is free.
  rx.Feed(Fragment(1, kOrdered, 1000, 0, 1, {7, 7, 7}));
  rx.Feed(Channeled(0, kOrdered, {5}));
  ASSERT_EQ(rx.received.size(), 1u);
  EXPECT_EQ(rx.received[0].second, std::vector<std::uint8_t>{5});
  // One unordered message completes and frees its slot: the held fragment
  // takes it and its message is delivered, in order, before anything newer.
  rx.Feed(Fragment(kSlots, kUnordered, 0, 1, 2, {2}));
  rx.Feed(Channeled(2, kOrdered, {9}));
  ASSERT_EQ(rx.received.size(), 4u);
  EXPECT_EQ(rx.received[1].first, DeliveryMethod::ReliableUnordered);
  EXPECT_EQ(rx.received[1].second, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(rx.received[2].first, DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(rx.received[2].second, (std::vector<std::uint8_t>{7, 7, 7}));
  EXPECT_EQ(rx.received[3].second, std::vector<std::uint8_t>{9});
}

}  // namespace
}  // namespace halvern::transport
