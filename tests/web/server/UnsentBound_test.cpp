#include "http/connection/UnsentBound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace halvern::relay::web {
namespace {

using Clock = UnsentBound::Clock;

// Proves `bound` fast: 2 MiB written within a millisecond of its answer's start.
void ProveFast(UnsentBound& bound, Clock::time_point now) {
  bound.Begin(now, 0);
  bound.Wrote(-1, now + std::chrono::milliseconds(1), 2u << 20);
}

// Clients that prove fast and then stop pin a send buffer each: only
// kMaxLifted sockets are lifted at once, the rest stay bounded until a turn
// is given back by a socket that closes.
TEST(UnsentBound, AtMostKMaxLiftedSocketsAreLiftedAtOnce) {
  const auto before = UnsentBound::LiftedNow();
  const auto now = Clock::now();
  std::vector<std::unique_ptr<UnsentBound>> bounds;
  for (int i = 0; i < UnsentBound::kMaxLifted + 2; ++i) {
    bounds.push_back(std::make_unique<UnsentBound>());
    ProveFast(*bounds.back(), now);
  }
  int lifted = 0;
  for (const auto& b : bounds) lifted += b->Lifted() ? 1 : 0;
  EXPECT_EQ(lifted, UnsentBound::kMaxLifted - before);
  EXPECT_EQ(UnsentBound::LiftedNow(), UnsentBound::kMaxLifted);
  EXPECT_FALSE(bounds.back()->Lifted());

  // A slow client of a lifted socket is bounded again but keeps its turn.
  const auto first = std::find_if(bounds.begin(), bounds.end(), [](const auto& b) { return b->Lifted(); });
  ASSERT_NE(first, bounds.end());
  (*first)->Look(-1, now + std::chrono::seconds(1), 2u << 20);
  (*first)->Look(-1, now + std::chrono::seconds(2), 2u << 20);
  EXPECT_FALSE((*first)->Lifted());
  EXPECT_EQ(UnsentBound::LiftedNow(), UnsentBound::kMaxLifted);

  // Its socket closes: the turn goes to the next fast write.
  bounds.erase(first);
  bounds.back()->Wrote(-1, now + std::chrono::milliseconds(2), 3u << 20);
  EXPECT_TRUE(bounds.back()->Lifted());
  bounds.clear();
  EXPECT_EQ(UnsentBound::LiftedNow(), before);
}

}  // namespace
}  // namespace halvern::relay::web
