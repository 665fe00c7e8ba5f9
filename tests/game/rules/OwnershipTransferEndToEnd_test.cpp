// Ownership moves in cells, end to end with scripted players: a player
// deactivating a cell hands on, keeps or loses its entities there by their
// tags; the first player into an empty cell takes what allows it; a new
// cell master takes what allows it and the cell's players are told. The
// game's group is stepped by the tests, so no game rule moves an owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "halvern/server/network/PlayerApiBindings.hpp"
#include "rules/RulesWorld.hpp"

namespace halvern::relay::server::vantor::test {
namespace {

constexpr std::uint16_t kSnapshot = 6;
constexpr PlayerId kGone{77};  // never connected

// Entity ids in no particular order (query order is the store's).
using Ids = std::vector<mp::NetworkId>;
bool Same(const Ids& a, const Ids& b) {
  return a.size() == b.size() && std::is_permutation(a.begin(), a.end(), b.begin());
}

enum Tags : unsigned { kNone = 0, kAllowLeave = 1, kAllowEnter = 2, kKeep = 4 };

struct Row {
  const char* name;
  PlayerId RulesWorld::*owner;  // null: the server
  unsigned tags;
  // What the row's entity is after the change.
  enum Outcome { Stays, TakenByNewOwner, Deleted } outcome;
};

struct Placed {
  const Row* row;
  Spawned spawned;
};

// The rows' entities in the scope, each with exactly the row's tags.
std::vector<Placed> Place(RulesWorld& w, const ecs::Entity& scope, std::span<const Row> rows,
                          PlayerId fixed_owner = {}) {
  std::vector<Placed> out;
  for (const Row& row : rows) {
    const PlayerId owner = row.owner ? w.*row.owner : fixed_owner;
    const Spawned s = w.Spawn("Npc", scope, owner);
    w.OnLoop([&] {
      ecs::Entity e = s.entity;
      e.RemoveTag<mp::AllowOwnershipTransferOnScopeLeaveTag>();
      e.RemoveTag<mp::AllowOwnershipTransferOnScopeEnterTag>();
      e.RemoveTag<mp::KeepOwnerOnScopeLeaveTag>();
      if (row.tags & kAllowLeave) e.AddTag<mp::AllowOwnershipTransferOnScopeLeaveTag>();
      if (row.tags & kAllowEnter) e.AddTag<mp::AllowOwnershipTransferOnScopeEnterTag>();
      if (row.tags & kKeep) e.AddTag<mp::KeepOwnerOnScopeLeaveTag>();
      return 0;
    });
    out.push_back({&row, s});
  }
  return out;
}

// The ids of an EcsChangeOwnership with its new owner.
std::pair<PlayerId, Ids> Parse(const ClientMessage& m) {
  auto r = m.Reader();
  const PlayerId owner = mp::OwnershipChangedMessageHeader::Read(r).NewOwner;
  Ids ids;
  mp::NetworkId id;
  while (mp::TryGetNetworkId(r, id)) ids.push_back(id);
  return {owner, ids};
}

// Checks each row against the new owner; returns the ids that moved.
Ids Check(RulesWorld& w, const std::vector<Placed>& placed, PlayerId new_owner) {
  Ids moved;
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.row->name);
    switch (p.row->outcome) {
      case Row::Deleted:
        EXPECT_TRUE(w.server.WaitOnLoop([&] { return !p.spawned.entity.IsAlive(); }));
        break;
      case Row::TakenByNewOwner:
        EXPECT_EQ(w.OwnerOf(p.spawned), new_owner);
        moved.push_back(p.spawned.id);
        break;
      case Row::Stays:
        EXPECT_TRUE(w.Alive(p.spawned));
        EXPECT_EQ(w.OwnerOf(p.spawned), p.row->owner ? w.*p.row->owner : PlayerId{});
        break;
    }
  }
  return moved;
}

// The announcement that names `any` of the ids, with the ids it names.
std::optional<std::pair<PlayerId, Ids>> Announcement(RelayTestClient& client, const Ids& any) {
  auto m = client.WaitMessage(kChangeOwnership, 5s, [&](const ClientMessage& m) {
    for (const mp::NetworkId id : Parse(m).second)
      if (std::find(any.begin(), any.end(), id) != any.end()) return true;
    return false;
  });
  if (!m) return std::nullopt;
  return Parse(*m);
}

// Each client hears that `owner` now owns exactly `moved`.
void ExpectTold(std::initializer_list<RelayTestClient*> clients, PlayerId owner, const Ids& moved) {
  for (RelayTestClient* client : clients) {
    const auto told = Announcement(*client, moved);
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->first, owner);
    EXPECT_TRUE(Same(told->second, moved));
  }
}

TEST(OwnershipTransferEndToEnd, DeactivatingOwnerHandsOnKeepsOrLosesByTags) {
  // X: A and B, A deactivates it; the first other player, B, is the heir.
  static constexpr Row kRows[] = {
      {"allowed to pass", &RulesWorld::pa, kAllowLeave, Row::TakenByNewOwner},
      {"kept by its owner", &RulesWorld::pa, kAllowLeave | kKeep, Row::Stays},
      {"kept without the pass tag", &RulesWorld::pa, kKeep, Row::Stays},
      {"not allowed to pass", &RulesWorld::pa, kNone, Row::Deleted},
      {"not the leaver's", &RulesWorld::pb, kNone, Row::Stays},
  };
  RulesWorld w;
  const auto placed = Place(w, w.cx.ScopeEntity, kRows);
  ASSERT_TRUE(w.b.WaitMessage(kCreate, 5s, Announces(placed.back().spawned.id)));

  w.SetCells(w.a, w.pa, {w.y});

  const auto moved = Check(w, placed, w.pb);
  // The cell's players and the leaver hear of exactly the entities that moved.
  ExpectTold({&w.b, &w.a}, w.pb, moved);
  EXPECT_TRUE(w.b.WaitMessage(kDelete, 5s, Deletes(placed[3].spawned.id)));
}

TEST(OwnershipTransferEndToEnd, LastPlayerOutOfACellHandsToTheServerAndOnlyItHearsOfIt) {
  // Y: only A. The game keeps empty cells, so Y stays with nobody in it.
  static constexpr Row kRows[] = {{"allowed to pass", &RulesWorld::pa, kAllowLeave, Row::TakenByNewOwner}};
  RulesWorld w;
  const auto placed = Place(w, w.cy.ScopeEntity, kRows);
  ASSERT_TRUE(w.a.WaitMessage(kCreate, 5s, Announces(placed[0].spawned.id)));

  w.SetCells(w.a, w.pa, {w.x});

  const auto told = Announcement(w.a, {placed[0].spawned.id});
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->first, PlayerId{});
  EXPECT_TRUE(Same(told->second, Ids{placed[0].spawned.id}));
  EXPECT_FALSE(w.b.WaitMessage(kChangeOwnership, 100ms));
  EXPECT_TRUE(w.server.WaitOnLoop([&] {
    const auto* entry = w.state->TryGetCellEntry({w.area, w.y});
    return entry && entry->Players.empty();
  }));
}

TEST(OwnershipTransferEndToEnd, FirstPlayerIntoAnEmptyCellTakesWhatAllowsIt) {
  static constexpr Row kRows[] = {
      {"the server's, allowed", nullptr, kAllowEnter, Row::TakenByNewOwner},
      {"the server's, not allowed", nullptr, kNone, Row::Stays},
      {"kept by a connected owner", &RulesWorld::pa, kAllowEnter | kKeep, Row::Stays},
      {"a connected owner's, allowed", &RulesWorld::pa, kAllowEnter, Row::TakenByNewOwner},
  };
  RulesWorld w;
  // The game keeps Y while it is empty, so it is there to be entered.
  w.SetCells(w.a, w.pa, {w.x});
  ASSERT_TRUE(w.server.WaitOnLoop([&] {
    const auto* entry = w.state->TryGetCellEntry({w.area, w.y});
    return entry && entry->Players.empty();
  }));
  auto placed = Place(w, w.cy.ScopeEntity, kRows);
  // Kept for an owner who is not connected: taken.
  static constexpr Row kGoneRow{"kept by an owner who left", nullptr, kAllowEnter | kKeep,
                                Row::TakenByNewOwner};
  placed.push_back(Place(w, w.cy.ScopeEntity, std::span(&kGoneRow, 1), kGone)[0]);

  w.SetCells(w.b, w.pb, {w.x, w.y});

  const auto moved = Check(w, placed, w.pb);
  EXPECT_EQ(moved.size(), 3u);
  // B learns its new entities from the cell's snapshot; nobody is told of a move.
  const mp::NetworkId taken = placed[0].spawned.id;
  auto snapshot = w.b.WaitMessage(kSnapshot, 5s, Announces(taken, w.cy.NetworkId));
  if (!snapshot) snapshot = w.b.WaitMessage(kCreate, 1s, Announces(taken));
  ASSERT_TRUE(snapshot.has_value());
  auto r = snapshot->Reader();
  mp::NetworkId::Deserialize(r);
  std::optional<PlayerId> announced_owner;
  for (std::int32_t i = 0, n = r.GetInt(); i < n; ++i) {
    const auto m = mp::MetadataComponent::Deserialize(r);
    if (m.NetId() == taken) announced_owner = m.Owner();
  }
  EXPECT_EQ(announced_owner, w.pb);
  EXPECT_FALSE(w.b.WaitMessage(kChangeOwnership, 100ms));
  EXPECT_FALSE(w.a.WaitMessage(kChangeOwnership, 50ms));

  // A second player into the cell takes nothing.
  static constexpr Row kLate{"the server's, allowed, second comer", nullptr, kAllowEnter, Row::Stays};
  const auto late = Place(w, w.cy.ScopeEntity, std::span(&kLate, 1));
  w.SetCells(w.a, w.pa, {w.x, w.y});
  EXPECT_TRUE(Check(w, late, w.pa).empty());
}

TEST(OwnershipTransferEndToEnd, NewCellMasterTakesWhatAllowsItAndThePlayersAreTold) {
  // X: A (master) and B; B asks for a rotation, so B becomes the master.
  static constexpr Row kRows[] = {
      {"the old master's, allowed", &RulesWorld::pa, kAllowEnter, Row::TakenByNewOwner},
      {"the server's, allowed", nullptr, kAllowEnter, Row::TakenByNewOwner},
      {"kept by its owner", &RulesWorld::pa, kAllowEnter | kKeep, Row::Stays},
      {"not allowed", &RulesWorld::pa, kNone, Row::Stays},
      {"already the new master's", &RulesWorld::pb, kAllowEnter, Row::Stays},
  };
  RulesWorld w;
  const auto placed = Place(w, w.cx.ScopeEntity, kRows);
  ASSERT_TRUE(w.b.WaitMessage(kCreate, 5s, Announces(placed.back().spawned.id)));

  w.server.Get<PlayerApiBindings>()->RotateCellMasters(w.pb);
  ASSERT_TRUE(w.server.WaitOnLoop(
      [&] { return w.cx.ScopeEntity.GetComponent<mp::CellScopeComponent>().Master() == w.pb; }));

  const auto moved = Check(w, placed, w.pb);
  ExpectTold({&w.a, &w.b}, w.pb, moved);
}

}  // namespace
}  // namespace halvern::relay::server::vantor::test
