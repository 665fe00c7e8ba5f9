#include "halvern/server/world/PacedQueue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern::relay::server {
namespace {

// Each item is one unit of work named "<player><n>"; an update has room for
// `room` units in all, and each player for one.
struct Updates {
  PacedQueue<char, std::string> queue;
  std::vector<std::string> ran;
  int room = 0;
  std::vector<char> had_turn;

  void Offer(char player, std::string item) {
    queue.Offer(
        player, std::move(item), [](char, std::string&) { return false; },
        [&](char p, std::string& i) { return Run(p, i); });
  }
  PacedTurn Run(char player, const std::string& item) {
    for (char p : had_turn)
      if (p == player) return PacedTurn::Later;
    if (room == 0) return PacedTurn::None;
    --room;
    had_turn.push_back(player);
    ran.push_back(item);
    return PacedTurn::Done;
  }
  void Next(int units) {
    room = units;
    had_turn.clear();
    queue.RunWaiting([](char, std::string&) { return false; },
                     [&](char p, std::string& i) { return Run(p, i); });
  }
};

TEST(PacedQueueTest, PlayersTheWorldsShareLeftWithoutATurnGoFirstInTheNextUpdate) {
  Updates u;
  u.room = 2;
  // A and B have three items each, then C one; the update has room for two.
  for (int n = 0; n < 3; ++n) {
    u.Offer('A', "A" + std::to_string(n));
    u.Offer('B', "B" + std::to_string(n));
  }
  u.Offer('C', "C0");
  EXPECT_EQ(u.ran, (std::vector<std::string>{"A0", "B0"}));
  // C found the share spent: it goes before A and B, which had their turn.
  u.Next(2);
  EXPECT_EQ(u.ran, (std::vector<std::string>{"A0", "B0", "C0", "A1"}));
  u.Next(2);
  EXPECT_EQ(u.ran, (std::vector<std::string>{"A0", "B0", "C0", "A1", "B1", "A2"}));
  u.Next(2);
  EXPECT_EQ(u.ran.back(), "B2");
  EXPECT_TRUE(u.queue.Empty());
}

TEST(PacedQueueTest, APlayersOwnShareKeepsItsItemsInOrderBehindTheOthers) {
  Updates u;
  u.room = 4;
  u.Offer('A', "A0");
  u.Offer('A', "A1");  // A had its turn: waits
  u.Offer('B', "B0");
  u.Offer('A', "A2");  // behind A1
  EXPECT_EQ(u.ran, (std::vector<std::string>{"A0", "B0"}));
  EXPECT_EQ(u.queue.CountOf('A'), 2u);
  u.Next(4);
  u.Next(4);
  EXPECT_EQ(u.ran, (std::vector<std::string>{"A0", "B0", "A1", "A2"}));
  EXPECT_EQ(u.queue.Players(), 0u);
}

// What the world folds into a player's waiting items: the newest of that
// player's, whoever else's stand between them.
TEST(PacedQueueTest, APlayersNewestItemsAreFoundAndDroppedAmongTheOthers) {
  Updates u;
  u.room = 0;
  for (const char* item : {"A0", "B0", "A1", "B1", "A2"}) u.Offer(item[0], item);
  ASSERT_EQ(u.queue.CountOf('A'), 3u);
  EXPECT_EQ(*u.queue.Newest('A'), "A2");
  EXPECT_EQ(*u.queue.Newest('A', 2), "A0");
  EXPECT_EQ(u.queue.Newest('A', 3), nullptr);
  EXPECT_EQ(u.queue.Newest('C'), nullptr);
  u.queue.DropNewest('A', 2);
  EXPECT_EQ(u.queue.CountOf('A'), 1u);
  EXPECT_EQ(*u.queue.Newest('A'), "A0");
  // All of a player's gone: its next item runs at once, not behind nothing.
  u.queue.DropNewest('B', 5);
  EXPECT_FALSE(u.queue.Holds('B'));
  u.room = 1;
  u.Offer('B', "B2");
  u.Next(2);
  EXPECT_EQ(u.ran, (std::vector<std::string>{"B2", "A0"}));
  EXPECT_TRUE(u.queue.Empty());
}

}  // namespace
}  // namespace halvern::relay::server
