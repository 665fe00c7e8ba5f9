#include "http/connection/UnsentBound.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/http/UnsentBudget.hpp"

namespace halvern::relay::web {
namespace {

using Clock = UnsentBound::Clock;
using std::chrono::milliseconds;
constexpr std::uint64_t kLift = UnsentBound::kLiftBytes;
constexpr std::uint64_t kBound = kUnsentAnswerBytes;
constexpr std::uint64_t kFast = 2u << 20;  // what a fast answer has written within a millisecond

// A budget of `lifts` lifts, each address's and connection's share `percent` of it.
void UseBudget(std::uint64_t lifts, unsigned percent) {
  CallerLedger::Shares shares;
  shares.per_address = shares.per_connection = percent;
  UnsentBudget::Process().Use(lifts * kLift, shares);
}

// A socket of `address` whose answer proves its client fast at `now`.
std::unique_ptr<UnsentBound> ProvedFast(const std::string& address, Clock::time_point now) {
  auto bound = std::make_unique<UnsentBound>();
  bound->Client(address);
  bound->Begin(now, 0);
  bound->Wrote(-1, now + milliseconds(1), kFast);
  return bound;
}

class UnsentBoundTest : public ::testing::Test {
 protected:
  void TearDown() override { UnsentBudget::Process().Use(UnsentBudget::kDefaultBytes, {}); }
  const Clock::time_point t0_ = Clock::now();
};

// Lifts come from the budget by the shares: an address past its own is not
// lifted however much the budget has left, another address is.
TEST_F(UnsentBoundTest, LiftsAreChargedToTheirAddressWithinItsShare) {
  UseBudget(8, 25);  // two lifts an address
  std::vector<std::unique_ptr<UnsentBound>> bounds;
  for (int i = 0; i < 4; ++i) bounds.push_back(ProvedFast("10.0.0.1", t0_));
  bounds.push_back(ProvedFast("10.0.0.2", t0_));
  const bool lifted[] = {true, true, false, false, true};
  for (std::size_t i = 0; i < bounds.size(); ++i) EXPECT_EQ(bounds[i]->Lifted(), lifted[i]) << i;
  EXPECT_EQ(UnsentBudget::Process().Held(), 3 * kLift);
  EXPECT_EQ(UnsentBudget::Process().Lifted(), 3u);
  bounds.clear();
  EXPECT_EQ(UnsentBudget::Process().Held(), 0u);
  EXPECT_EQ(UnsentBudget::Process().Lifted(), 0u);
}

// A client that proved fast and then nearly stops gives its lift back at
// the first look that finds it slower, and holds what its socket still
// queues past the bound, less as it is taken; its address's next fast
// answer has the room again only once that is taken.
TEST_F(UnsentBoundTest, ALiftGoesBackTheFirstTimeItsClientIsSlower) {
  UseBudget(8, 25);
  auto first = ProvedFast("10.0.0.1", t0_);
  auto second = ProvedFast("10.0.0.1", t0_);
  ASSERT_TRUE(first->Lifted());
  ASSERT_TRUE(second->Lifted());
  // It wrote its lift's worth more; the client took 2 MiB, then next to nothing.
  const std::uint64_t written = kFast + kBound + kLift;
  first->Look(-1, t0_ + milliseconds(200), written, kFast);
  EXPECT_TRUE(first->Lifted());
  first->Look(-1, t0_ + milliseconds(800), written, kFast + 4096);
  EXPECT_FALSE(first->Lifted());
  EXPECT_EQ(first->Held(), written - kFast - 4096 - kBound);
  EXPECT_EQ(UnsentBudget::Process().Lifted(), 1u);
  // Its address's share still holds what it queues: no third lift.
  EXPECT_FALSE(ProvedFast("10.0.0.1", t0_ + milliseconds(900))->Lifted());
  // Not lifted again within this answer, however fast it writes.
  first->Wrote(-1, t0_ + milliseconds(900), written + kFast);
  EXPECT_FALSE(first->Lifted());
  first->Look(-1, t0_ + milliseconds(1400), written, written - kBound - 1000);
  EXPECT_EQ(first->Held(), 1000u);
  first->Look(-1, t0_ + milliseconds(1900), written, written - kBound);
  EXPECT_EQ(first->Held(), 0u);
  EXPECT_EQ(UnsentBudget::Process().Held(), kLift);
  EXPECT_TRUE(ProvedFast("10.0.0.1", t0_ + milliseconds(2000))->Lifted());
}

// An answer done gives its lift back (an idle keep-alive connection holds
// none once its socket's queue is taken); its next answer proves fast anew.
TEST_F(UnsentBoundTest, AnAnswerDoneGivesItsLiftBack) {
  UseBudget(8, 25);
  auto bound = ProvedFast("10.0.0.1", t0_);
  ASSERT_TRUE(bound->Lifted());
  bound->End(-1);
  EXPECT_FALSE(bound->Lifted());
  EXPECT_EQ(UnsentBudget::Process().Lifted(), 0u);
  EXPECT_EQ(bound->Held(), kLift);  // until a look sees what its queue holds
  bound->Look(-1, t0_ + milliseconds(1000), kFast, kFast);
  EXPECT_FALSE(bound->Holds());
  EXPECT_EQ(UnsentBudget::Process().Held(), 0u);
  bound->Begin(t0_ + milliseconds(2000), kFast);
  bound->Wrote(-1, t0_ + milliseconds(2001), 2 * kFast);
  EXPECT_TRUE(bound->Lifted());
}

// At a full budget the lifted socket furthest behind (the longest time to
// take its lift's worth at its own pace) gives its lift back at its next
// look, never in its first second; a fast one keeps its own, and the
// newcomer is lifted once the room is taken.
TEST_F(UnsentBoundTest, AFullBudgetTakesTheLiftOfTheSocketFurthestBehind) {
  UseBudget(2, 100);
  auto behind = ProvedFast("10.0.0.1", t0_);
  auto fast = ProvedFast("10.0.0.2", t0_);
  ASSERT_TRUE(behind->Lifted());
  ASSERT_TRUE(fast->Lifted());
  const std::uint64_t written = kFast + kBound + kLift;
  behind->Look(-1, t0_ + milliseconds(100), written, 64 * 1024);
  fast->Look(-1, t0_ + milliseconds(100), 4 * kFast, 3 * kFast);
  // Nobody judged yet: the newcomer stays bounded.
  auto newcomer = ProvedFast("10.0.0.3", t0_ + milliseconds(600));
  EXPECT_FALSE(newcomer->Lifted());
  // A look later it asks again: the one behind is marked, still lifted
  // until its own next look.
  newcomer->Wrote(-1, t0_ + milliseconds(1200), 4 * kFast);
  EXPECT_FALSE(newcomer->Lifted());
  EXPECT_TRUE(behind->Lifted());
  behind->Look(-1, t0_ + milliseconds(1250), written, 64 * 1024);
  EXPECT_FALSE(behind->Lifted());
  EXPECT_TRUE(fast->Lifted());
  EXPECT_EQ(behind->Held(), kLift);  // what its socket still queues, until taken
  newcomer->Wrote(-1, t0_ + milliseconds(1800), 5 * kFast);
  EXPECT_FALSE(newcomer->Lifted());
  behind->Look(-1, t0_ + milliseconds(1900), written, written - kBound);
  EXPECT_FALSE(behind->Holds());
  newcomer->Wrote(-1, t0_ + milliseconds(2400), 8 * kFast);
  EXPECT_TRUE(newcomer->Lifted());
}

}  // namespace
}  // namespace halvern::relay::web
