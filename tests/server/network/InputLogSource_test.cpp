/*
 * Checks the keys that group log lines by where their input came from. Two end points of one
 * address must give equal keys whatever their ports, and the listed pairs of different addresses,
 * IPv4 or IPv6, must not. A peer's key must differ from the loopback address's key in the top bit.
 */
#include "halvern/server/network/InputLogSource.hpp"

#include <gtest/gtest.h>

namespace halvern::relay::server {
namespace {

transport::NetEndPoint At(const char* address, int port) {
  // The parse result is dereferenced unchecked, so `address` has to be a valid literal.
  return *transport::NetEndPoint::Parse(address, port);
}

TEST(InputLogSourceTest, AnAddressIsOneSourceWhateverItsPortAndNeverAPeer) {
  struct Case {
    const char* a;
    int port_a;
    const char* b;
    int port_b;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.1", 5000, "127.0.0.1", 61000, true},  // one host's sockets share a budget
      {"127.0.0.1", 5000, "127.0.0.2", 5000, false},
      {"10.0.0.1", 5000, "::1", 5000, false},
      {"::1", 5000, "::1", 7000, true},
      {"::1", 5000, "::2", 5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(AddressLogSource(At(c.a, c.port_a)) == AddressLogSource(At(c.b, c.port_b)), c.same);
  }
  // Peer sources live apart from address sources.
  for (int peer : {0, 1, 65535})
    EXPECT_NE(PeerLogSource(peer) >> 63, AddressLogSource(At("127.0.0.1", 5000)) >> 63) << peer;
  EXPECT_NE(PeerLogSource(1), PeerLogSource(2));
}

}  // namespace
}  // namespace halvern::relay::server
