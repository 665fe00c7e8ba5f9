/*
 * Checks how users get player ids and how those ids are tied to transport peers. An id is assigned
 * first, by one of three modes, and stays with its user through disconnects; pairing it with a
 * welcomed peer is a separate, later step that makes the user count as connected. The free-id
 * search underneath is also tested directly, at its word and group borders and when the space of
 * 65,535 ids is full.
 */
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
  // Folds a refusal into nullopt, so that one comparison covers both whether an id was given and
  // which one.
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
  // The reconnect of `a` used up no id, so the next new user gets 4 and not 5.
  EXPECT_EQ(f.Assign(d, Opts(PlayerIdMode::Auto)), 4);
}

TEST(PeerManagerTest, ModesForNewAndReturningUsers) {
  Fixture f;
  std::vector<Guid> users;
  for (int i = 0; i < 8; ++i) users.push_back(Guid::NewGuid());
  EXPECT_EQ(f.Assign(users[0], Opts(PlayerIdMode::ExactId, 100)), 100);
  EXPECT_EQ(f.Assign(users[1], Opts(PlayerIdMode::ExactId, 101)), 101);
  // 100 and 101 are taken, so the lowest free id from 100 upwards is 102.
  EXPECT_EQ(f.Assign(users[2], Opts(PlayerIdMode::MinId, 100)), 102);
  EXPECT_EQ(f.Assign(users[3], Opts(PlayerIdMode::MinId, 65535)), 65535);
  EXPECT_EQ(f.Assign(users[4], Opts(PlayerIdMode::MinId, 65535)), std::nullopt);
  // Id 0 belongs to the server. As a minimum it is refused outright, although a search from 0
  // would find a free id; as an exact id it is refused as well.
  EXPECT_EQ(f.Assign(users[4], Opts(PlayerIdMode::MinId, 0)), std::nullopt);
  EXPECT_EQ(f.Assign(users[4], Opts(PlayerIdMode::ExactId, 100)), std::nullopt);
  EXPECT_EQ(f.Assign(users[4], Opts(PlayerIdMode::ExactId, 0)), std::nullopt);
  EXPECT_THROW(f.Assign(users[4], Opts(static_cast<PlayerIdMode>(3))), ArgumentOutOfRangeException);

  EXPECT_EQ(f.Assign(users[5], Opts(PlayerIdMode::ExactId, 5)), 5);
  EXPECT_EQ(f.Assign(users[5], Opts(PlayerIdMode::ExactId, 6)), std::nullopt);
  // A returning user keeps its id or is refused; it is not moved to another one. Id 5 meets a
  // minimum of 3, but not a minimum of 9.
  EXPECT_EQ(f.Assign(users[5], Opts(PlayerIdMode::MinId, 3)), 5);
  EXPECT_EQ(f.Assign(users[5], Opts(PlayerIdMode::MinId, 9)), std::nullopt);
  // A returning user's invalid mode is not an error: it keeps its id.
  EXPECT_EQ(f.Assign(users[5], Opts(static_cast<PlayerIdMode>(7))), 5);
}

TEST(PeerManagerTest, PairingAndDisconnect) {
  Fixture f;
  Guid a = Guid::NewGuid();
  ASSERT_EQ(f.Assign(a, Opts(PlayerIdMode::Auto)), 1);
  // Holding an id is not yet being connected: that needs a paired peer.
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
  // The disconnect removed the pair but not the id, which waits for the user's return.
  EXPECT_EQ(f.peers.PlayerOfUser(a), PlayerId(1));

  // An unknown peer is answered with the server's id and an empty user instead of an error.
  auto none = f.peers.HandlePeerDisconnected(42);
  EXPECT_EQ(none.first, PlayerId::Server);
  EXPECT_TRUE(none.second.IsEmpty());
}

}  // namespace
}  // namespace halvern::relay::server

namespace halvern::relay::server {
namespace {

TEST(PlayerIdSpaceTest, LowestFreeAcrossWordsAndGroups) {
  PlayerIdSpace space;
  EXPECT_TRUE(space.IsTaken(0)) << "the server's id is never free";
  EXPECT_EQ(space.LowestFreeFrom(0), 1);
  // A group is 64 words of 64 ids, so three groups are 12,288 ids. The loop also takes the next
  // few, up to 12,292, which makes 12,293 the lowest free id.
  for (int id = 1; id < 64 * 64 * 3 + 5; ++id)
    space.Take(static_cast<std::uint16_t>(id));  // three groups full
  space.Take(20'000);
  struct Case {
    std::uint16_t from;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {0, 64 * 64 * 3 + 5}, {1, 64 * 64 * 3 + 5}, {63, 64 * 64 * 3 + 5}, {64 * 64 * 3 + 5, 64 * 64 * 3 + 5},
      {19'999, 19'999},     {20'000, 20'001},     {65'535, 65'535},
  };
  for (const auto& c : cases) EXPECT_EQ(space.LowestFreeFrom(c.from), c.expected) << c.from;
  // Takes many ids a second time, which must change nothing. The counter is an int because a
  // 16-bit one would wrap at 65,535 and the loop would not end.
  for (int id = 1; id <= 65'535; ++id) space.Take(static_cast<std::uint16_t>(id));
  EXPECT_EQ(space.LowestFreeFrom(1), std::nullopt);
  EXPECT_EQ(space.LowestFreeFrom(65'535), std::nullopt);
}

TEST(PeerManagerTest, AutoSkipsIdsTakenByTheOtherModes) {
  Fixture f;
  for (std::uint16_t id = 2; id <= 1000; ++id)
    ASSERT_EQ(f.Assign(Guid::NewGuid(), Opts(PlayerIdMode::ExactId, id)), id);
  EXPECT_EQ(f.Assign(Guid::NewGuid(), Opts(PlayerIdMode::Auto)), 1);
  // Ids 2 to 1000 are taken, so after 1 the automatic mode jumps to 1001. The modes share one
  // space: the minimum of 500 then yields 1002, and the next automatic id is 1003.
  EXPECT_EQ(f.Assign(Guid::NewGuid(), Opts(PlayerIdMode::Auto)), 1001);
  EXPECT_EQ(f.Assign(Guid::NewGuid(), Opts(PlayerIdMode::MinId, 500)), 1002);
  EXPECT_EQ(f.Assign(Guid::NewGuid(), Opts(PlayerIdMode::Auto)), 1003);
}

// Each request used to probe the ids one by one from the requested one, under
// the network-state lock: filling the space this way took about 2 billion
// probes. With the free-id bitmap every request is a few word scans.
TEST(PeerManagerTest, LowestFreeModeFillsTheWholeSpaceInOrderThenRefuses) {
  Fixture f;
  for (int expected = 1; expected <= 65'535; ++expected)
    ASSERT_EQ(f.Assign(Guid::NewGuid(), Opts(PlayerIdMode::MinId, 1)), expected);
  // Refusals on a full space are repeated many times because each has to stay cheap and leave
  // nothing behind.
  for (int i = 0; i < 20'000; ++i)
    ASSERT_EQ(f.Assign(Guid::NewGuid(), Opts(PlayerIdMode::MinId, 1)), std::nullopt);
  EXPECT_EQ(f.Assign(Guid::NewGuid(), Opts(PlayerIdMode::Auto)), std::nullopt);
}

}  // namespace
}  // namespace halvern::relay::server
