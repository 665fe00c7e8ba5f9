// RequestIntake on its own, at fixed instants: what a share refuses and that
// the refusal kicks, the requests of a kicked player dropped once its
// disconnect is queued, the leave of a refused join, and a departed
// player's shares kept until its work is done.
#include "halvern/server/world/RequestIntake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace halvern::relay::server {
namespace {

using Kind = WorldWork::Kind;
using Departure = RequestIntake::Departure;

const PlayerId kPlayer(7);
const PlayerId kOther(8);
const AreaId kArea("Nordal", false);
const RequestIntake::Clock::time_point kNow{std::chrono::seconds(100)};

WorldWork Event(Kind kind, PlayerId player, const AreaId& area = {}) {
  WorldWork w;
  w.kind = kind;
  w.player = player;
  w.area = area;
  return w;
}

std::vector<CellId> Cells(int count) {
  std::vector<CellId> cells;
  for (int i = 0; i < count; ++i) cells.emplace_back("c" + std::to_string(i), false);
  return cells;
}

std::int64_t SizeOf(const RequestIntake& intake, std::string_view name) {
  TableSizes sizes;
  intake.AddSizes(sizes);
  for (const auto& [n, size] : sizes)
    if (n == name) return size;
  return -1;
}

// As the drain takes it: batches until the queue is empty (which ends the drain).
std::vector<WorldWork> TakeAll(RequestIntake& intake) {
  std::vector<WorldWork> all;
  std::vector<WorldWork> batch;
  while (intake.Take(batch, [](PlayerId) { return Departure::Gone; })) {
    for (WorldWork& w : batch) all.push_back(std::move(w));
    batch.clear();
  }
  return all;
}

TEST(RequestIntake, EachShareRefusesAndKicksOnce) {
  struct Case {
    const char* name;
    PlayerShareOptions shares;
    int cells;     // in each message (0: a join)
    int admitted;  // messages admitted before the refusal
    const char* refusal;
  };
  PlayerShareOptions few_cells;
  few_cells.MaxActiveCellsPerMessage = 3;
  PlayerShareOptions slow;
  slow.AreaAndCellRequestsPerSecond = 2;
  PlayerShareOptions short_queue;
  short_queue.MaxQueuedEventsPerPlayer = 2;
  const std::vector<Case> cases = {
      {"cells per message", few_cells, 4, 0, "an active-cells message names more cells than one may"},
      {"request rate", slow, 0, 2, "area and cell requests over their rate"},
      {"queue share", short_queue, 1, 2, "world events over its queue share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestIntake intake(c.shares);
    const std::vector<CellId> cells = Cells(c.cells);
    auto admit = [&] { return intake.Admit(kPlayer, c.cells == 0 ? &kArea : nullptr, {}, cells, kNow); };
    for (int i = 0; i < c.admitted; ++i) {
      const RequestIntake::Admission admitted = admit();
      EXPECT_TRUE(admitted.refusal.empty());
      EXPECT_EQ(admitted.schedule, i == 0);  // one drain for the lot
    }
    EXPECT_EQ(admit().refusal, c.refusal);
    EXPECT_TRUE(intake.IsKicked(kPlayer));
    // Kicked: what follows is dropped quietly, the kick not asked for again.
    const RequestIntake::Admission after = admit();
    EXPECT_TRUE(after.refusal.empty());
    EXPECT_FALSE(after.schedule);
    EXPECT_EQ(intake.QueuedCount(), static_cast<std::size_t>(c.admitted));
    // Another player's share is its own.
    EXPECT_TRUE(intake.Admit(kOther, &kArea, {}, {}, kNow).refusal.empty());
    EXPECT_FALSE(intake.IsKicked(kOther));
  }
}

TEST(RequestIntake, AnActiveCellsClearIsNoRequestAndARanRequestGivesItsShareBack) {
  PlayerShareOptions shares;
  shares.AreaAndCellRequestsPerSecond = 1;
  shares.MaxQueuedEventsPerPlayer = 2;
  RequestIntake intake(shares);
  const std::vector<CellId> cells = Cells(1);
  ASSERT_TRUE(intake.Admit(kPlayer, nullptr, cells, {}, kNow).refusal.empty());  // the leave's clear
  ASSERT_TRUE(intake.Admit(kPlayer, &kArea, {}, {}, kNow).refusal.empty());      // the one token
  std::vector<WorldWork> batch = TakeAll(intake);
  ASSERT_EQ(batch.size(), 2u);
  for (const WorldWork& w : batch) intake.Done(w);
  // A second later: a token again, and the queue share back.
  EXPECT_TRUE(intake.Admit(kPlayer, nullptr, {}, cells, kNow + std::chrono::seconds(1)).refusal.empty());
}

TEST(RequestIntake, AKickedPlayersQueuedRequestsAreDroppedOnceItsDisconnectIsQueued) {
  PlayerShareOptions shares;
  shares.MaxActiveCellsPerMessage = 2;
  RequestIntake intake(shares);
  ASSERT_TRUE(intake.Queue(Event(Kind::Connect, kPlayer)));
  ASSERT_TRUE(intake.Admit(kPlayer, &kArea, {}, {}, kNow).refusal.empty());
  ASSERT_TRUE(intake.Admit(kOther, &kArea, {}, {}, kNow).refusal.empty());
  std::vector<WorldWork> before = TakeAll(intake);
  ASSERT_EQ(before.size(), 3u);

  // Kicked, not gone yet: what it asked for before still runs.
  ASSERT_FALSE(intake.Admit(kPlayer, nullptr, {}, Cells(3), kNow).refusal.empty());
  EXPECT_FALSE(intake.IsStale(before[1]));
  // Its disconnect is queued: its requests still waiting are moot, the
  // disconnect itself and the other player's request are not.
  EXPECT_TRUE(intake.Queue(Event(Kind::Disconnect, kPlayer)));
  std::vector<WorldWork> after = TakeAll(intake);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(intake.IsStale(before[1]));
  EXPECT_FALSE(intake.IsStale(before[0]));
  EXPECT_FALSE(intake.IsStale(before[2]));
  EXPECT_FALSE(intake.IsStale(after[0]));

  // Its next connection starts with a fresh share, and its requests run.
  EXPECT_TRUE(intake.Queue(Event(Kind::Connect, kPlayer)));
  EXPECT_FALSE(intake.IsKicked(kPlayer));
  ASSERT_TRUE(intake.Admit(kPlayer, &kArea, {}, {}, kNow).refusal.empty());
  std::vector<WorldWork> again = TakeAll(intake);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_FALSE(intake.IsStale(again[1]));
}

TEST(RequestIntake, TheLeaveOfAJoinItsShareRefusedIsDroppedOnce) {
  PlayerShareOptions shares;
  shares.AreaAndCellRequestsPerSecond = 1;
  RequestIntake intake(shares);
  const AreaId other("Saltholme", false);
  ASSERT_TRUE(intake.Admit(kPlayer, &kArea, {}, {}, kNow).refusal.empty());
  ASSERT_FALSE(intake.Admit(kPlayer, &other, {}, {}, kNow).refusal.empty());
  TakeAll(intake);
  EXPECT_TRUE(intake.Queue(Event(Kind::Leave, kPlayer, kArea)));  // the world saw that join
  EXPECT_FALSE(intake.Queue(Event(Kind::Leave, kPlayer, other)));
  EXPECT_FALSE(intake.Queue(Event(Kind::Leave, kPlayer, other)));  // behind the first leave, no drain asked
  const std::vector<WorldWork> leaves = TakeAll(intake);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0].area, kArea);
  EXPECT_EQ(leaves[1].area, other);
}

TEST(RequestIntake, ADepartedPlayersSharesGoOnceNothingOfItsWaits) {
  RequestIntake intake(PlayerShareOptions{});
  ASSERT_TRUE(intake.Admit(kPlayer, &kArea, {}, {}, kNow).refusal.empty());
  ASSERT_TRUE(intake.Admit(kOther, &kArea, {}, {}, kNow).refusal.empty());
  std::vector<WorldWork> batch;
  auto take = [&](Departure departure) {
    batch.clear();
    return intake.Take(batch, [&](PlayerId) { return departure; });
  };
  ASSERT_TRUE(take(Departure::Gone));
  intake.NoteDeparted(kPlayer);
  intake.NoteDeparted(kOther);
  EXPECT_FALSE(take(Departure::Waiting));
  EXPECT_EQ(SizeOf(intake, "request shares"), 2);
  EXPECT_FALSE(take(Departure::Back));  // back: kept, and no longer departed
  EXPECT_EQ(SizeOf(intake, "request shares"), 2);
  intake.NoteDeparted(kOther);
  EXPECT_FALSE(take(Departure::Gone));
  EXPECT_EQ(SizeOf(intake, "request shares"), 1);
  EXPECT_FALSE(take(Departure::Gone));
  EXPECT_EQ(SizeOf(intake, "request shares"), 1);
}

}  // namespace
}  // namespace halvern::relay::server
