// The per-update share of world work: room per update, and work spent ahead
// (a message applied whole) paid back by the following updates.
#include "halvern/server/host/UpdateBudget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace halvern::relay::server {
namespace {

TEST(UpdateBudget, RoomPerUpdateAndWorkSpentAheadIsOwedByTheNextUpdates) {
  struct Step {
    std::uint64_t update;
    std::int32_t spend;  // < 0: SpendOwing(-spend)
    bool room_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  constexpr std::int32_t kShare = 4;
  const std::vector<Case> cases = {
      {"nothing is paced before the first update", {{0, 100, true}}},
      {"the share fills, the next update is fresh", {{1, 3, true}, {1, 1, false}, {2, 0, true}}},
      {"a skipped update still starts fresh", {{1, 4, false}, {5, 0, true}}},
      {"spent ahead: owed by the next updates", {{1, -10, false}, {2, 0, false}, {3, 0, true}}},
      {"owed work is repaid by skipped updates too", {{1, -40, false}, {11, 0, true}}},
      {"what is still owed takes part of the next share",
       {{1, -6, false}, {2, 0, true}, {2, 1, true}, {2, 1, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateBudget budget;
    for (const Step& s : c.steps) {
      if (s.spend < 0)
        budget.SpendOwing(s.update, -s.spend, kShare);
      else if (s.spend > 0)
        budget.Spend(s.update, s.spend);
      EXPECT_EQ(budget.HasRoom(s.update, kShare), s.room_after) << "update " << s.update;
    }
  }
}

}  // namespace
}  // namespace halvern::relay::server
