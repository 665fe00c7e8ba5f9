// The per-update share of world work: the room left in an update, fresh in
// each later one, nothing paced before the loop's first update, work spent
// ahead (a departure's two walks) paid back by the following updates, and
// work counted in the update after (a join's snapshot).
#include "halvern/server/loop/UpdateBudget.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace halvern::relay::server {
namespace {

TEST(UpdateBudget, RoomLeftInAnUpdateAndFreshInTheNext) {
  struct Step {
    std::uint64_t update;
    std::int32_t spend;  // < 0: SpendOwing(-spend)
    std::int32_t room_after;
    std::int32_t next = 0;  // SpendNext(next) after the room is checked
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  constexpr std::int32_t kShare = 4;
  constexpr std::int32_t kUnpaced = std::numeric_limits<std::int32_t>::max();
  const std::vector<Case> cases = {
      {"nothing is paced before the first update", {{0, 100, kUnpaced}}},
      {"the share fills, the next update is fresh", {{1, 3, 1}, {1, 1, 0}, {2, 0, kShare}}},
      {"a skipped update still starts fresh", {{1, 4, 0}, {5, 0, kShare}}},
      {"work over the share leaves no room, and owes nothing after", {{1, 3, 1}, {1, 5, 0}, {2, 0, kShare}}},
      {"spent ahead: owed by the next updates", {{1, -10, 0}, {2, 0, 0}, {3, 0, 2}}},
      {"owed work is repaid by skipped updates too", {{1, -40, 0}, {11, 0, kShare}}},
      {"what is still owed takes part of the next share", {{1, -6, 0}, {2, 0, 2}, {2, 1, 1}, {2, 1, 0}}},
      {"spent in the next update: this one keeps its room",
       {{1, 1, 3, 2}, {1, 0, 3}, {2, 0, 2}, {3, 0, kShare}}},
      {"spent in the next update adds to what that one spends", {{1, 0, kShare, 1}, {2, 3, 0}}},
      {"spent in a next update that never came: nothing later owes it", {{1, 0, kShare, 3}, {3, 0, kShare}}},
      {"spent in the next update beyond its share: that one has no room",
       {{1, 0, kShare, 6}, {2, 0, 0}, {3, 0, kShare}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateBudget budget;
    for (const Step& s : c.steps) {
      if (s.spend < 0)
        budget.SpendOwing(s.update, -s.spend, kShare);
      else if (s.spend > 0)
        budget.Spend(s.update, s.spend);
      EXPECT_EQ(budget.Room(s.update, kShare), s.room_after) << "update " << s.update;
      EXPECT_EQ(budget.HasRoom(s.update, kShare), s.room_after > 0) << "update " << s.update;
      if (s.next > 0) budget.SpendNext(s.update, s.next);
    }
  }
}

}  // namespace
}  // namespace halvern::relay::server
