// The world's shares per update. A join ends the share of scope work of its
// own update, and its snapshot takes the whole share of the update that
// sends it, so no update holds two joins' work or a join's and other scope
// work after it or beside its snapshot. The cells all players' cell work
// names or drops share one budget per update of their own.
#include "halvern/server/world/PlayerUpdatePaces.hpp"

#include <gtest/gtest.h>

namespace halvern::relay::server {
namespace {

TEST(PlayerUpdatePaces, AJoinEndsItsUpdatesShareAndItsSnapshotTakesTheNext) {
  constexpr std::int32_t kPerPlayer = 2, kForAll = 4;
  PlayerUpdatePaces paces(128, kPerPlayer, kForAll, 16);
  auto& a = paces.Of(PlayerId(1));
  auto& b = paces.Of(PlayerId(2));
  ASSERT_EQ(paces.JoinWeight(), kForAll);

  // Update 1: b made a scope, then a joins; nothing more comes after it.
  paces.SpendScopeChange(&b, 1);
  ASSERT_TRUE(paces.MayJoin(a, 1));
  paces.SpendJoin(1);
  EXPECT_FALSE(paces.MayJoin(b, 1));
  EXPECT_FALSE(paces.MayChangeScope(b, 1));
  EXPECT_FALSE(paces.WorldMayChangeScope(1));

  // Update 2 sends a's snapshot and nothing else of the world's share.
  EXPECT_FALSE(paces.WorldMayChangeScope(2));
  EXPECT_FALSE(paces.MayJoin(b, 2));

  // Update 3 is fresh: b's join, whose snapshot takes update 4.
  ASSERT_TRUE(paces.MayJoin(b, 3));
  paces.SpendJoin(3);
  EXPECT_FALSE(paces.WorldMayChangeScope(4));
  EXPECT_TRUE(paces.WorldMayChangeScope(5));
  EXPECT_TRUE(paces.MayJoin(a, 5));
}

TEST(PlayerUpdatePaces, AJoinWeighsOneWhereTheWorldsShareIsOne) {
  PlayerUpdatePaces paces(128, 2, 1, 16);
  auto& a = paces.Of(PlayerId(1));
  EXPECT_EQ(paces.JoinWeight(), 1);
  ASSERT_TRUE(paces.MayJoin(a, 1));
  paces.SpendJoin(1);
  EXPECT_FALSE(paces.WorldMayChangeScope(2));  // update 2 sends the snapshot
  EXPECT_TRUE(paces.MayJoin(a, 3));
}

TEST(PlayerUpdatePaces, TheCellsOfAllPlayersShareOneBudgetPerUpdate) {
  PlayerUpdatePaces paces(128, 2, 4, 3);
  auto& a = paces.Of(PlayerId(1));
  auto& b = paces.Of(PlayerId(2));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(paces.MayHandleCell(a, 1));
    paces.SpendCell(a, 1);
  }
  ASSERT_TRUE(paces.MayHandleCell(b, 1));
  paces.SpendCell(b, 1);
  // Each player's own share (128) has room; the world's (3) has none.
  EXPECT_FALSE(paces.MayHandleCell(a, 1));
  EXPECT_FALSE(paces.MayHandleCell(b, 1));
  EXPECT_FALSE(paces.WorldMayHandleCell(1));
  EXPECT_TRUE(paces.WorldMayChangeScope(1)) << "the scope share is a budget of its own";
  EXPECT_TRUE(paces.MayHandleCell(b, 2));
}

}  // namespace
}  // namespace halvern::relay::server
