/*
 * Checks handler order, removal by token, and a subscription that lasts as long as its scope.
 */
#include "halvern/native/Event.hpp"

#include <gtest/gtest.h>

namespace halvern {
namespace {

TEST(EventTest, HandlersRunInOrderAndCanDetachThemselvesWhileRaised) {
  Event<int> event;
  std::vector<int> seen;
  EventToken self;
  self = event.Add([&](int v) {
    seen.push_back(v);
    // Removes the running handler in mid-raise. The second handler must still get its turn, so
    // Raise(1) records 1 and 10, and Raise(2) only 20.
    event.Remove(self);
  });
  event.Add([&](int v) { seen.push_back(v * 10); });
  event.Raise(1);
  event.Raise(2);
  EXPECT_EQ(seen, (std::vector<int>{1, 10, 20}));
  EXPECT_EQ(event.Count(), 1u);
}

TEST(EventTest, RemoveUnknownTokenReportsFalse) {
  Event<> event;
  EXPECT_FALSE(event.Remove(EventToken(42)));
  auto token = event.Add([] {});
  EXPECT_TRUE(event.Remove(token));
  // A token works once.
  EXPECT_FALSE(event.Remove(token));
}

TEST(EventTest, ScopedSubscriptionDetachesOnDestruction) {
  Event<> event;
  int calls = 0;
  {
    ScopedSubscription<> sub(event, [&] { ++calls; });
    event.Raise();
  }
  event.Raise();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace halvern
