#include "halvern/server/network/PeerManager.hpp"

#include <gtest/gtest.h>

namespace halvern::relay::server {
namespace {

RelayConnectionOptions Opts(PlayerIdMode mode, std::uint16_t id = 0) {
  RelayConnectionOptions o;
  o.Mode = mode;
  o.Player = PlayerId(id);
  return o;
}

struct Fixture {
  PeerManager peers{logging::Logger()};
  std::optional<std::uint16_t> Assign(const Guid& user, RelayConnectionOptions o) {
    PlayerId id;
    if (!peers.TryAssignPlayerId(user, id, o)) return std::nullopt;
    return id.Value();
  }
};

TEST(PeerManagerTest, AutoIdsRiseAndReconnectKeepsTheId) {
  Fixture f;
  Guid a = Guid::NewGuid(), b = Guid::NewGuid(), c = Guid::NewGuid(), d = Guid::NewGuid();
  EXPECT_EQ(f.Assign(a, Opts(PlayerIdMode::Auto)), 1);
  EXPECT_EQ(f.Assign(b, Opts(PlayerIdMode::Auto)), 2);
  EXPECT_EQ(f.Assign(c, Opts(PlayerIdMode::Auto)), 3);
  EXPECT_EQ(f.Assign(a, Opts(PlayerIdMode::Auto)), 1);
  EXPECT_EQ(f.Assign(d, Opts(PlayerIdMode::Auto)), 4);
}

TEST(PeerManagerTest, ModesForNewAndReturningUsers) {
  Fixture f;
  std::vector<Guid> users;
  for (int i = 0; i < 8; ++i) users.push_back(Guid::NewGuid());
  EXPECT_EQ(f.Assign(users[0], Opts(PlayerIdMode::ExactId, 100)), 100);
  EXPECT_EQ(f.Assign(users[1], Opts(PlayerIdMode::ExactId, 101)), 101);
  EXPECT_EQ(f.Assign(users[2], Opts(PlayerIdMode::MinId, 100)), 102);
  EXPECT_EQ(f.Assign(users[3], Opts(PlayerIdMode::MinId, 65535)), 65535);
  EXPECT_EQ(f.Assign(users[4], Opts(PlayerIdMode::MinId, 65535)), std::nullopt);
  EXPECT_EQ(f.Assign(users[4], Opts(PlayerIdMode::MinId, 0)), std::nullopt);
  EXPECT_EQ(f.Assign(users[4], Opts(PlayerIdMode::ExactId, 100)), std::nullopt);
  EXPECT_EQ(f.Assign(users[4], Opts(PlayerIdMode::ExactId, 0)), std::nullopt);
  EXPECT_THROW(f.Assign(users[4], Opts(static_cast<PlayerIdMode>(3))), ArgumentOutOfRangeException);

  EXPECT_EQ(f.Assign(users[5], Opts(PlayerIdMode::ExactId, 5)), 5);
  EXPECT_EQ(f.Assign(users[5], Opts(PlayerIdMode::ExactId, 6)), std::nullopt);
  EXPECT_EQ(f.Assign(users[5], Opts(PlayerIdMode::MinId, 3)), 5);
  EXPECT_EQ(f.Assign(users[5], Opts(PlayerIdMode::MinId, 9)), std::nullopt);
  // A returning user's invalid mode is not an error: it keeps its id.
  EXPECT_EQ(f.Assign(users[5], Opts(static_cast<PlayerIdMode>(7))), 5);
}

TEST(PeerManagerTest, PairingAndDisconnect) {
  Fixture f;
  Guid a = Guid::NewGuid();
  ASSERT_EQ(f.Assign(a, Opts(PlayerIdMode::Auto)), 1);
  EXPECT_FALSE(f.peers.IsConnected(a));
  f.peers.PairWelcomedPeer(7, PlayerId(1));
  EXPECT_TRUE(f.peers.IsConnected(a));
  EXPECT_TRUE(f.peers.IsWelcomed(7));
  EXPECT_EQ(f.peers.ConnectedUserGuids(), std::vector<Guid>{a});
  // A reconnect on a new peer replaces the old pair.
  f.peers.PairWelcomedPeer(9, PlayerId(1));
  EXPECT_EQ(f.peers.ConnectedCount(), 1);
  EXPECT_EQ(f.peers.PlayerOfPeer(7), std::nullopt);
  EXPECT_EQ(f.peers.PeerOfPlayer(PlayerId(1)), 9);

  auto [player, user] = f.peers.HandlePeerDisconnected(9);
  EXPECT_EQ(player, PlayerId(1));
  EXPECT_EQ(user, a);
  EXPECT_FALSE(f.peers.IsConnected(a));
  EXPECT_EQ(f.peers.PlayerOfUser(a), PlayerId(1));

  auto none = f.peers.HandlePeerDisconnected(42);
  EXPECT_EQ(none.first, PlayerId::Server);
  EXPECT_TRUE(none.second.IsEmpty());
}

}  // namespace
}  // namespace halvern::relay::server
