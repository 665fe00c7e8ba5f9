#include "halvern/server/world/MakerTable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvern/server/world/ScopeMakers.hpp"

namespace halvern::relay::server {
namespace {

using api::AreaId;
using api::CellId;
using api::FullCellId;
using native::Guid;

FullCellId Cell(const std::string& area, const std::string& cell) {
  return FullCellId(AreaId(area, true), CellId(cell, true));
}

std::vector<FullCellId> Of(const MakerTable<FullCellId>& table, const Guid& account) {
  std::vector<FullCellId> out;
  table.ForEachOf(account, [&](const FullCellId& cell) { out.push_back(cell); });
  return out;
}

std::vector<FullCellId> In(const MakerTable<FullCellId>& table, const std::string& area) {
  std::vector<FullCellId> out;
  table.ForEachIn(AreaId(area, true), [&](const FullCellId& cell) { out.push_back(cell); });
  return out;
}

// Two accounts' cells over two areas, made interleaved: a: A1 A2 B1, b: A3 B2.
struct TwoAccounts {
  Guid a = Guid::NewGuid(), b = Guid::NewGuid();
  FullCellId a1 = Cell("A", "1"), a2 = Cell("A", "2"), b1 = Cell("B", "1"), a3 = Cell("A", "3"),
             b2 = Cell("B", "2");
  MakerTable<FullCellId> table;
  TwoAccounts() {
    table.Insert(a1, a);
    table.Insert(a3, b);
    table.Insert(a2, a);
    table.Insert(b2, b);
    table.Insert(b1, a);
  }
};

TEST(MakerTable, ListsEachAccountsAndEachAreasCellsInTheOrderTheyWereMade) {
  TwoAccounts t;
  EXPECT_EQ(Of(t.table, t.a), (std::vector{t.a1, t.a2, t.b1}));
  EXPECT_EQ(Of(t.table, t.b), (std::vector{t.a3, t.b2}));
  EXPECT_EQ(In(t.table, "A"), (std::vector{t.a1, t.a3, t.a2}));
  EXPECT_EQ(In(t.table, "B"), (std::vector{t.b2, t.b1}));
  EXPECT_TRUE(Of(t.table, Guid::NewGuid()).empty());
  EXPECT_TRUE(In(t.table, "C").empty());
  ASSERT_NE(t.table.MakerOf(t.a3), nullptr);
  EXPECT_EQ(*t.table.MakerOf(t.a3), t.b);
  EXPECT_EQ(t.table.Size(), 5u);
}

// A removal from the front, the middle and the end of both lists it is in.
TEST(MakerTable, AnErasedCellLeavesBothItsListsWholeWhereverItStood) {
  struct Case {
    const char* name;
    FullCellId TwoAccounts::*gone;
    std::vector<FullCellId TwoAccounts::*> of_a, in_a;
  };
  const std::vector<Case> cases = {
      {"first of both",
       &TwoAccounts::a1,
       {&TwoAccounts::a2, &TwoAccounts::b1},
       {&TwoAccounts::a3, &TwoAccounts::a2}},
      {"middle of both",
       &TwoAccounts::a2,
       {&TwoAccounts::a1, &TwoAccounts::b1},
       {&TwoAccounts::a1, &TwoAccounts::a3}},
      {"last of the account's",
       &TwoAccounts::b1,
       {&TwoAccounts::a1, &TwoAccounts::a2},
       {&TwoAccounts::a1, &TwoAccounts::a3, &TwoAccounts::a2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoAccounts t;
    const auto maker = t.table.Erase(t.*c.gone);
    ASSERT_TRUE(maker.has_value());
    EXPECT_EQ(*maker, t.a);
    EXPECT_FALSE(t.table.Contains(t.*c.gone));
    std::vector<FullCellId> of_a, in_a;
    for (auto id : c.of_a) of_a.push_back(t.*id);
    for (auto id : c.in_a) in_a.push_back(t.*id);
    EXPECT_EQ(Of(t.table, t.a), of_a);
    EXPECT_EQ(In(t.table, "A"), in_a);
    // The other account's list is untouched, and a new cell goes last.
    EXPECT_EQ(Of(t.table, t.b), (std::vector{t.a3, t.b2}));
    const FullCellId a4 = Cell("A", "4");
    t.table.Insert(a4, t.a);
    of_a.push_back(a4);
    in_a.push_back(a4);
    EXPECT_EQ(Of(t.table, t.a), of_a);
    EXPECT_EQ(In(t.table, "A"), in_a);
  }
}

TEST(MakerTable, AnAccountOrAreaWhoseCellsAllWentIsForgottenAndStartsAfreshWhenItMakesMore) {
  TwoAccounts t;
  EXPECT_EQ(t.table.Makers(), 2u);
  EXPECT_EQ(t.table.Areas(), 2u);
  // The account leaves: its cells are released one by one.
  for (const FullCellId& cell : Of(t.table, t.a)) t.table.Erase(cell);
  EXPECT_TRUE(Of(t.table, t.a).empty());
  EXPECT_EQ(t.table.Makers(), 1u);
  EXPECT_EQ(In(t.table, "A"), (std::vector{t.a3}));
  EXPECT_EQ(In(t.table, "B"), (std::vector{t.b2}));
  // Area B is deleted with its cells.
  t.table.Erase(t.b2);
  EXPECT_TRUE(In(t.table, "B").empty());
  EXPECT_EQ(t.table.Areas(), 1u);
  EXPECT_FALSE(t.table.Erase(t.b2).has_value());
  // The account comes back and makes a cell it had made before.
  t.table.Insert(t.b1, t.a);
  EXPECT_EQ(Of(t.table, t.a), (std::vector{t.b1}));
  EXPECT_EQ(In(t.table, "B"), (std::vector{t.b1}));
  EXPECT_EQ(t.table.Makers(), 2u);
  EXPECT_EQ(t.table.Size(), 2u);
}

TEST(MakerTable, ACellRecordedAgainMovesToItsNewMakerWithoutADoubleInItsArea) {
  TwoAccounts t;
  const auto previous = t.table.Insert(t.a2, t.b);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(*previous, t.a);
  EXPECT_EQ(Of(t.table, t.a), (std::vector{t.a1, t.b1}));
  EXPECT_EQ(Of(t.table, t.b), (std::vector{t.a3, t.b2, t.a2}));
  EXPECT_EQ(In(t.table, "A"), (std::vector{t.a1, t.a3, t.a2}));
  EXPECT_EQ(t.table.Size(), 5u);
  EXPECT_FALSE(t.table.Insert(Cell("C", "1"), t.a).has_value());
}

// What a sweep visits: a share at a time, the entries its list held when
// it began and still holds when it gets there. The entry it was about to
// visit may go, or be recorded again (for another account or the same one);
// one made since is the next sweep's.
TEST(MakerTable, ASweepVisitsWhatItsListHeldAsEntriesGoAndComeBetweenItsShares) {
  struct Case {
    const char* name;
    // Between the first share (a1) and the rest; `a4` is made meanwhile.
    void (*meanwhile)(TwoAccounts&);
    std::vector<FullCellId TwoAccounts::*> rest;
  };
  const std::vector<Case> cases = {
      {"nothing but a new cell", [](TwoAccounts&) {}, {&TwoAccounts::a2, &TwoAccounts::b1}},
      {"the next one erased", [](TwoAccounts& t) { t.table.Erase(t.a2); }, {&TwoAccounts::b1}},
      {"the last one erased", [](TwoAccounts& t) { t.table.Erase(t.b1); }, {&TwoAccounts::a2}},
      {"the next one passed to another account",
       [](TwoAccounts& t) { t.table.Insert(t.a2, t.b); },
       {&TwoAccounts::b1}},
      {"the next one recorded again by the same account",
       [](TwoAccounts& t) { t.table.Insert(t.a2, t.a); },
       {&TwoAccounts::b1}},
      {"all of them erased",
       [](TwoAccounts& t) {
         t.table.Erase(t.a2);
         t.table.Erase(t.b1);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoAccounts t;
    const auto sweep = t.table.SweepOf(t.a);
    std::vector<FullCellId> seen;
    auto visit = [&](const FullCellId& cell) { seen.push_back(cell); };
    std::int64_t budget = 1;
    EXPECT_TRUE(t.table.ContinueSweep(sweep, budget, visit));
    EXPECT_EQ(budget, 0);
    EXPECT_EQ(seen, (std::vector{t.a1}));
    c.meanwhile(t);
    t.table.Insert(Cell("A", "4"), t.a);
    seen.clear();
    budget = 10;
    EXPECT_FALSE(t.table.ContinueSweep(sweep, budget, visit));
    std::vector<FullCellId> rest;
    for (auto id : c.rest) rest.push_back(t.*id);
    EXPECT_EQ(seen, rest);
    EXPECT_EQ(budget, 10 - static_cast<std::int64_t>(rest.size()));
    EXPECT_EQ(t.table.Sweeps(), 0u) << "a finished sweep is forgotten";
    EXPECT_FALSE(t.table.ContinueSweep(sweep, budget, visit));
  }
}

TEST(MakerTable, AnAreasSweepVisitsEveryAccountsCellsThereAndEndsWhenAsked) {
  TwoAccounts t;
  std::vector<FullCellId> seen;
  auto visit = [&](const FullCellId& cell) { seen.push_back(cell); };
  std::int64_t budget = 10;
  EXPECT_FALSE(t.table.ContinueSweep(t.table.SweepIn(AreaId("A", true)), budget, visit));
  EXPECT_EQ(seen, (std::vector{t.a1, t.a3, t.a2}));
  // An empty list's sweep ends at once; an ended one visits nothing.
  seen.clear();
  EXPECT_FALSE(t.table.ContinueSweep(t.table.SweepIn(AreaId("C", true)), budget, visit));
  EXPECT_FALSE(t.table.ContinueSweep(t.table.SweepOf(Guid::NewGuid()), budget, visit));
  const auto ended = t.table.SweepOf(t.b);
  t.table.EndSweep(ended);
  EXPECT_FALSE(t.table.ContinueSweep(ended, budget, visit));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(t.table.Sweeps(), 0u);
}

TEST(MakerTable, AreasAreListedPerAccount) {
  MakerTable<AreaId> table;
  const Guid a = Guid::NewGuid(), b = Guid::NewGuid();
  const AreaId x("X", true), y("Y", true), z("Z", true);
  table.Insert(x, a);
  table.Insert(y, b);
  table.Insert(z, a);
  std::vector<AreaId> of_a;
  table.ForEachOf(a, [&](const AreaId& area) { of_a.push_back(area); });
  EXPECT_EQ(of_a, (std::vector{x, z}));
  table.Erase(x);
  table.Erase(z);
  EXPECT_EQ(table.Makers(), 1u);
  EXPECT_TRUE(table.Contains(y));
}

// The shares follow the tables: what is counted is what is listed, and an
// account that holds nothing and is not connected is forgotten.
TEST(ScopeMakers, AnAccountsShareCountsWhatItsListHoldsAcrossALeaveAndARejoin) {
  ScopeMakers makers;
  const Guid a = Guid::NewGuid();
  const FullCellId c1 = Cell("A", "1"), c2 = Cell("A", "2");
  makers.ShareOf(a).online = true;
  makers.Note(AreaId("A", true), a);
  makers.Note(c1, a);
  makers.Note(c2, a);
  EXPECT_EQ(makers.HeldBy(a), 3);
  // It leaves: it is no longer online, its cells go, the area stays.
  makers.ShareOf(a).online = false;
  makers.Forget(c1);
  makers.Forget(c2);
  EXPECT_EQ(makers.HeldBy(a), 1);
  EXPECT_TRUE(Of(makers.Cells(), a).empty());
  ASSERT_NE(makers.FindShare(a), nullptr);
  // It comes back and makes a cell again; then the area goes with it.
  makers.ShareOf(a).online = true;
  makers.Note(c1, a);
  EXPECT_EQ(Of(makers.Cells(), a), (std::vector{c1}));
  EXPECT_EQ(makers.HeldBy(a), 2);
  makers.ShareOf(a).online = false;
  makers.Forget(c1);
  makers.Forget(AreaId("A", true));
  EXPECT_EQ(makers.FindShare(a), nullptr);
  EXPECT_EQ(makers.Cells().Size(), 0u);
  EXPECT_EQ(makers.Cells().Makers(), 0u);
  EXPECT_EQ(makers.Areas().Makers(), 0u);
}

}  // namespace
}  // namespace halvern::relay::server
