// The uploads in flight make room in a full disk budget for a head: the
// one furthest behind (the longest time left at its own rate) gives its
// room back first, none before it has arrived a second, none that would be
// done within the Retry-After, none whose body is whole, and none while
// the budget has the room anyway. One sent mostly at once and then
// trickled is judged by its trickle.
#include "halvern/web/http/UploadsInFlight.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

class UploadsInFlightTest : public ::testing::Test {
 protected:
  // An upload of `bytes` holding its room; `closed` counts its refusals.
  std::shared_ptr<UploadsInFlight::Upload> Add(std::uint64_t bytes, int& closed) {
    CallerLedger::Reservation room;
    const auto address = "10.0.0." + std::to_string(++next_);
    EXPECT_EQ(
        budget_->Admit(room, budget_->NewConnection(), address, {{}, true, true}, bytes, bytes, address),
        CallerLedger::Verdict::Admitted);
    EXPECT_TRUE(budget_->Reserve(room, bytes, address));
    return uploads_->Add(
        std::move(room), bytes, [&closed] { ++closed; }, address);
  }

  std::shared_ptr<CallerLedger> budget_ = std::make_shared<CallerLedger>(
      3000, CallerLedger::Shares{100, 100, 100, 100, 0}, CallerLedger::Holds::Disk);
  UploadsInFlight::Clock::time_point now_{};
  std::shared_ptr<UploadsInFlight> uploads_ =
      std::make_shared<UploadsInFlight>(budget_, [this] { return now_; });
  int next_ = 0;
};

TEST_F(UploadsInFlightTest, TheUploadFurthestBehindGivesItsRoomFirst) {
  int nearly_done = 0, slow = 0, silent = 0;
  auto a = Add(1000, nearly_done), b = Add(1000, slow), c = Add(1000, silent);
  a->Progress(900);
  b->Progress(100);
  EXPECT_EQ(uploads_->MakeRoom(1000), 0u) << "judged only after a second";
  now_ += 999ms;
  EXPECT_EQ(uploads_->MakeRoom(1000), 0u);
  now_ += 1ms;
  // Nothing came of the silent one: furthest behind.
  EXPECT_EQ(uploads_->MakeRoom(1000), 1u);
  EXPECT_EQ(silent, 1);
  EXPECT_TRUE(c->TakenForRoom());
  EXPECT_EQ(budget_->Held(), 2000u);
  EXPECT_EQ(uploads_->MakeRoom(1000), 0u) << "the room is there now";
  // Then the slow one (9 s left); the nearly done one (0.1 s left) never.
  EXPECT_EQ(uploads_->MakeRoom(3000), 1u);
  EXPECT_EQ(slow, 1);
  EXPECT_EQ(nearly_done, 0);
  EXPECT_FALSE(a->TakenForRoom());
  EXPECT_EQ(budget_->Held(), 1000u);
  EXPECT_EQ(uploads_->ClosedForRoom(), 2u);
  // Those taken hold nothing more when they end; the rest give theirs back.
  c.reset();
  EXPECT_EQ(budget_->Held(), 1000u);
  a.reset();
  EXPECT_EQ(budget_->Held(), 0u);
}

TEST_F(UploadsInFlightTest, OneDueWithinTheRetryAfterOrWholeIsNeverTaken) {
  // After a second, 6000 of 36000 bytes: 5 s left; 5990: just past 5 s.
  struct Case {
    std::uint64_t received;
    bool done;
    bool taken;
  };
  for (const auto& k : {Case{6000, false, false}, Case{5990, false, true}, Case{10, true, false}}) {
    SCOPED_TRACE(std::to_string(k.received) + (k.done ? ", whole" : ""));
    budget_ = std::make_shared<CallerLedger>(36000, CallerLedger::Shares{100, 100, 100, 100, 0},
                                             CallerLedger::Holds::Disk);
    uploads_ = std::make_shared<UploadsInFlight>(budget_, [this] { return now_; });
    int closed = 0;
    const auto upload = Add(36000, closed);
    upload->Progress(k.received);
    if (k.done) upload->Done();
    now_ += 1s;
    EXPECT_EQ(uploads_->MakeRoom(1), k.taken ? 1u : 0u);
    EXPECT_EQ(closed, k.taken ? 1 : 0);
    EXPECT_EQ(budget_->Held(), k.taken ? 0u : 36000u);
  }
}

TEST_F(UploadsInFlightTest, ABodySentMostlyAtOnceThenTrickledIsJudgedByItsTrickle) {
  budget_ = std::make_shared<CallerLedger>(200'000, CallerLedger::Shares{100, 100, 100, 100, 0},
                                           CallerLedger::Holds::Disk);
  uploads_ = std::make_shared<UploadsInFlight>(budget_, [this] { return now_; });
  int front_closed = 0, steady_closed = 0;
  const auto front = Add(100'000, front_closed), steady = Add(100'000, steady_closed);
  front->Progress(90'000);
  for (int second = 1; second <= 30; ++second) {
    now_ += 1s;
    front->Progress(90'000 + 100 * second);
    steady->Progress(2'000 * second);
  }
  // The front-loaded one: 3,100 B/s since its head (2.3 s left), 100 B/s
  // of late (70 s left); the steady one: 2,000 B/s (20 s left).
  EXPECT_EQ(uploads_->MakeRoom(100'000), 1u);
  EXPECT_EQ(front_closed, 1);
  EXPECT_EQ(steady_closed, 0);
}

}  // namespace
}  // namespace halvern::relay::web
