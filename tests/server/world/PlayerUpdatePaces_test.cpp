// The world's share of scope work per update: a join's snapshot weighs on
// the update that sends it, so one update sends one join's snapshot at
// most, whichever players joined, and leaves little other scope work
// beside it; the joins themselves still run in every update.
#include "halvern/server/world/PlayerUpdatePaces.hpp"

#include <gtest/gtest.h>

namespace halvern::relay::server {
namespace {

TEST(PlayerUpdatePaces, OneUpdateSendsOneJoinsSnapshotAtMost) {
  constexpr std::int32_t kPerPlayer = 2, kForAll = 4;
  PlayerUpdatePaces paces(128, kPerPlayer, kForAll);
  auto& a = paces.Of(PlayerId(1));
  auto& b = paces.Of(PlayerId(2));
  ASSERT_EQ(paces.JoinWeight(), kForAll - 1);

  // Update 1: a joins; b's join would send its snapshot beside a's.
  ASSERT_TRUE(paces.MayJoin(a, 1));
  paces.SpendJoin(&a, 1);
  EXPECT_FALSE(paces.MayJoin(b, 1));
  EXPECT_FALSE(paces.WorldMayJoin(1));
  // Other scope work of this update is not held back by it.
  EXPECT_TRUE(paces.MayChangeScope(b, 1));

  // Update 2 sends a's snapshot: one more scope change fits beside it, and
  // b's join runs (its snapshot goes out in update 3), making its area.
  ASSERT_TRUE(paces.MayJoin(b, 2));
  paces.SpendScopeChange(&b, 2);
  paces.SpendJoin(&b, 2);
  EXPECT_FALSE(paces.WorldMayChangeScope(2));
  EXPECT_FALSE(paces.MayJoin(a, 2));

  // Update 3 sends b's: room for one more change; update 4 is fresh.
  EXPECT_TRUE(paces.WorldMayChangeScope(3));
  paces.SpendScopeChange(nullptr, 3);
  EXPECT_FALSE(paces.WorldMayChangeScope(3));
  EXPECT_TRUE(paces.MayJoin(a, 4));
}

TEST(PlayerUpdatePaces, AJoinWeighsOneWhereTheWorldsShareIsOne) {
  PlayerUpdatePaces paces(128, 2, 1);
  auto& a = paces.Of(PlayerId(1));
  EXPECT_EQ(paces.JoinWeight(), 1);
  ASSERT_TRUE(paces.MayJoin(a, 1));
  paces.SpendJoin(&a, 1);
  EXPECT_FALSE(paces.WorldMayChangeScope(2));  // update 2 sends the snapshot
  EXPECT_TRUE(paces.MayJoin(a, 3));
}

TEST(PlayerUpdatePaces, AJoinCountsOnceAgainstThePlayersOwnShare) {
  PlayerUpdatePaces paces(128, 2, 16);
  auto& a = paces.Of(PlayerId(1));
  paces.SpendJoin(&a, 1);
  // In update 2 the player has one of its two changes left.
  EXPECT_TRUE(paces.MayChangeScope(a, 2));
  paces.SpendScopeChange(&a, 2);
  EXPECT_FALSE(paces.MayChangeScope(a, 2));
}

}  // namespace
}  // namespace halvern::relay::server
