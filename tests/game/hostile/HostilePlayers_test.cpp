// Hostile players against the composed server, one row per attack (the
// drivers are in hostile/WorldAttacks.hpp): while an attacker runs its
// attack, two good players in one area keep playing. Each row asserts that
// the good players' deltas keep arriving, that the log grows by a few lines a
// second at most, that a world save after the attack commits every slot of
// the good scopes, that every table a player can grow (the servers' Sizes())
// is back to its start size once the attacker is gone, and that the stop
// saves without a failure. Meanwhile a third player joins a new area with an
// ordinary set of new cells and is in all of them within a few updates; no
// world work fails, and what the attacker created stays within its share
// across its reconnects. Memory is checked by these counts: resident size
// under the sanitizers is too noisy to assert (bench_world_attacks prints it).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "TempSaveRoot.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/save/SaveSlot.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "hostile/WorldAttacks.hpp"

namespace halvern::relay::server {
namespace {

namespace fs = std::filesystem;
namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using namespace std::chrono_literals;
using namespace relay::common::vantor::ecs::components;
using relay::testing::ClientMessage;
using relay::testing::RelayTestClient;
using relay::testing::hostile::AttackTarget;
using relay::testing::hostile::WorldAttacks;

constexpr std::uint8_t kTransformId = 7;
constexpr auto kAttackTime = 3s;
// An entity share the creation rows reach within their attack.
constexpr int kEntityShare = 200;
const api::AreaId kGood("Tamriel", true);
const api::CellId kGoodCell("3,4", true);
const api::AreaId kNewcomerArea("Cyrodiil", true);

transport::NetDataWriter Move(mp::NetworkId target, float x) {
  TransformComponent moved;
  moved.SetPosition({x, 1.0f, 2.0f});
  transport::NetDataWriter w(true, 64);
  api::PutVarUShort(w, mp::CodeValue(mp::RelayMessageCode::EcsDelta));
  w.Put(std::uint32_t{0});
  w.Put(kTransformId);
  target.Serialize(w);
  moved.WriteDelta(w);
  return w;
}

bool IsMove(const ClientMessage& m, mp::NetworkId id, float x) {
  auto r = m.Reader();
  r.GetUInt();
  if (r.GetByte() != kTransformId) return false;
  while (r.AvailableBytes() > 0) {
    const auto entry = mp::NetworkId::Deserialize(r);
    TransformComponent value;
    value.ReadDelta(r);
    if (entry == id && std::fabs(value.Position().X - x) < 0.05f) return true;
  }
  return false;
}

fs::file_time_type WrittenAt(const fs::path& file) {
  std::error_code ec;
  const auto at = fs::last_write_time(file, ec);
  return ec ? fs::file_time_type::min() : at;
}

// Two good players in one area with one cell active; A owns an entity there.
struct HostileWorld {
  testsupport::TempSaveRoot root;
  testing::ComposedServer server{
      // A scope share that the churn row reaches within its attack.
      testing::ComposedServerOptions{
          .settings = {root.Setting(),
                       {"Save:AutosaveInterval", "00:00:01"},
                       {"World:MaxScopesPerPlayer", "64"},
                       {"World:MaxEntitiesPerPlayer", std::to_string(kEntityShare)}},
          .capture_logs = logging::LogLevel::Information}};
  RelayTestClient a, b;
  api::PlayerId pa, pb;
  mp::NetworkId area_id;
  mp::NetworkId mine;
  float x = 1.0f;

  HostileWorld() {
    pa = server.Join(a);
    pb = server.Join(b);
    const api::CellId cells[] = {kGoodCell};
    for (RelayTestClient* c : {&a, &b}) {
      c->JoinArea(kGood);
      c->SetActiveCells(cells);
    }
    auto state = server.Get<ServerState>();
    EXPECT_TRUE(server.WaitOnLoop([&] {
      return state->IsInArea(pa, kGood) && state->IsInArea(pb, kGood) &&
             state->HasCellActive(pa, {kGood, kGoodCell}) && state->HasCellActive(pb, {kGood, kGoodCell});
    }));
    mine = server.OnLoop([&] {
      const ecs::Entity scope = state->TryGetAreaEntry(kGood)->ScopeEntity;
      area_id = scope.GetComponent<mp::MetadataComponent>().NetId();
      return server.Get<mp::INetworkedEntityManager>()
          ->CreateNetworkedEntity(*server.Get<api::Store>()->GetId("MainCharacter"), nullptr, scope, pa)
          .id;
    });
    EXPECT_TRUE(b.WaitMessage(mp::CodeValue(mp::RelayMessageCode::EcsCreateEntity), 5s));
  }

  // A moves its entity; true when B sees the move in time.
  bool Play() {
    x += 1.0f;
    a.Send(Move(mine, x));
    const float want = x;
    return b
        .WaitMessage(mp::CodeValue(mp::RelayMessageCode::EcsDelta), 2s,
                     [&](const ClientMessage& m) { return IsMove(m, mine, want); })
        .has_value();
  }

  int EntityCount() {
    return server.OnLoop([&] { return server.Get<ecs::EntityStore>()->Count(); });
  }
  // Every table a player can grow, by part and name.
  using Tables = std::map<std::string, std::int64_t>;
  Tables TableSizes() {
    Tables all;
    auto add = [&](std::string_view part, const server::TableSizes& sizes) {
      for (const auto& [name, size] : sizes) all[std::string(part) + ": " + std::string(name)] = size;
    };
    add("world", server.OnLoop([&] { return server.Get<ServerState>()->Sizes(); }));
    add("replication",
        server.OnLoop([&] { return server.Get<ServerNetworkedStateSynchronizer>()->Sizes(); }));
    add("relay", server.Get<RelayServer>()->Sizes());
    return all;
  }
  // The live entities of `archetype` in the player's id space.
  int LiveOf(api::PlayerId player, api::ArchetypeId archetype) {
    return server.OnLoop([&] {
      int count = 0;
      ecs::ArchetypeQuery<mp::MetadataComponent> query(*server.Get<ecs::EntityStore>());
      query.ForEachEntity([&](mp::MetadataComponent& metadata, ecs::Entity) {
        if (metadata.NetId().Player == player && metadata.Archetype() == archetype) ++count;
      });
      return count;
    });
  }
  std::vector<fs::path> GoodSlots() const {
    return {root.Path() / save::SaveSlot::Global().ToString(),
            root.Path() / save::SaveSlot::ForArea(kGood).ToString(),
            root.Path() / save::SaveSlot::ForCell({kGood, kGoodCell}).ToString()};
  }
};

class HostilePlayers : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostilePlayers, GoodPlayersKeepPlayingAndTheWorldRecovers) {
  const auto attack = WorldAttacks()[GetParam()];
  HostileWorld w;
  ASSERT_TRUE(w.Play());
  const int entities_before = w.EntityCount();
  const HostileWorld::Tables tables_before = w.TableSizes();
  auto state = w.server.Get<ServerState>();
  auto loop = w.server.Get<ServerEcsUpdateLoop>();
  RelayTestClient newcomer;
  const api::PlayerId pn = w.server.Join(newcomer);

  RelayTestClient attacker;
  const native::Guid user = native::Guid::NewGuid();
  const api::PlayerId pt = w.server.JoinAs(attacker, user);
  const api::ArchetypeId item =
      w.server.OnLoop([&] { return *w.server.Get<api::Store>()->GetId("DroppedItem"); });
  AttackTarget target{attacker,  pt,   kGood,
                      w.area_id, item, std::chrono::duration_cast<std::chrono::milliseconds>(kAttackTime)};
  int sessions = 1;
  target.reconnect = [&] {
    ++sessions;
    // What it created outlives the session (passed on to a player who stays,
    // as the game does with entities it lets change hands).
    w.server.OnLoop([&] {
      std::vector<ecs::Entity> made;
      ecs::ArchetypeQuery<mp::MetadataComponent> query(*w.server.Get<ecs::EntityStore>());
      query.ForEachEntity([&](mp::MetadataComponent& metadata, ecs::Entity entity) {
        if (metadata.NetId().Player == pt && metadata.Archetype() == item) made.push_back(entity);
      });
      for (ecs::Entity& entity : made) entity.AddTag<mp::AllowOwnershipTransferOnScopeLeaveTag>();
    });
    attacker.Close();
    ASSERT_TRUE(w.server.WaitOnLoop([&] { return state->TryGetPlayerEntry(pt) == nullptr; }, 10s));
    ASSERT_EQ(w.server.JoinAs(attacker, user), pt);
  };
  const std::size_t lines_before = w.server.Logs().size();
  const auto started = std::chrono::steady_clock::now();
  std::thread driver([&] { attack.drive(target); });
  // The good players play on meanwhile: every move arrives.
  int moves = 0, lost = 0;
  std::optional<std::uint64_t> joined_in;  // updates until the newcomer was in all its cells
  while (std::chrono::steady_clock::now() - started < kAttackTime) {
    ++moves;
    lost += w.Play() ? 0 : 1;
    if (!joined_in && std::chrono::steady_clock::now() - started > kAttackTime / 3) {
      // A new area and 25 new cells, as the game asks for them on arrival.
      const auto cells = relay::testing::hostile::Cells(900'000, 25);
      const std::uint64_t from = w.server.OnLoop([&] { return loop->UpdateNumber(); });
      newcomer.JoinArea(kNewcomerArea);
      newcomer.SetActiveCells(cells);
      EXPECT_TRUE(w.server.WaitOnLoop(
          [&] {
            for (const api::CellId& c : cells)
              if (!state->HasCellActive(pn, {kNewcomerArea, c})) return false;
            return true;
          },
          5s));
      joined_in = w.server.OnLoop([&] { return loop->UpdateNumber(); }) - from;
    }
    std::this_thread::sleep_for(100ms);
  }
  driver.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(lost, 0) << "of " << moves << " moves";
  EXPECT_TRUE(w.Play());
  ASSERT_TRUE(joined_in.has_value());
  EXPECT_LE(*joined_in, 24u) << "updates until the newcomer was in its area and cells";
  // Its creations, live in the world, across all of its sessions.
  EXPECT_LE(w.LiveOf(pt, item), kEntityShare);
  EXPECT_LE(
      w.server.OnLoop([&] { return w.server.Get<ServerNetworkedStateSynchronizer>()->LiveCreationsOf(pt); }),
      kEntityShare);

  // A few lines a second at most (one per kind and second, and the attacker's
  // arrivals and departures; the newcomer's own lines are not the attack's).
  const auto logs = w.server.Logs();
  const std::string newcomer_name = pn.ToString();
  std::size_t lines = 0;
  std::map<std::string, int> by_template;
  for (std::size_t i = lines_before; i < logs.size(); ++i) {
    if (logs[i].message.find(newcomer_name) != std::string::npos) continue;
    ++lines;
    ++by_template[logs[i].message_template];
  }
  const auto most = std::max_element(by_template.begin(), by_template.end(),
                                     [](const auto& l, const auto& r) { return l.second < r.second; });
  EXPECT_LE(static_cast<double>(lines), 10 * sessions + 8 * seconds)
      << lines << " lines in " << seconds
      << " s, most often: " << (most == by_template.end() ? "" : most->first);

  // A world save after the attack commits every slot of the good scopes.
  const auto attack_end = fs::file_time_type::clock::now();
  for (const fs::path& slot : w.GoodSlots())
    EXPECT_TRUE(w.server.WaitOnLoop([&] { return WrittenAt(slot) > attack_end; }, 10s)) << slot;

  // Once the attacker (and the newcomer) are gone the world is its old size
  // again (what the attacker created in the good area stays, within its share).
  attacker.Close();
  newcomer.Close();
  ASSERT_TRUE(w.server.WaitOnLoop(
      [&] { return state->TryGetPlayerEntry(pt) == nullptr && state->TryGetPlayerEntry(pn) == nullptr; },
      10s));
  // Every table is back to its start size, but for what stays by the rules:
  // the newcomer's retained scopes, and what the attacker created in the good
  // area with the share that still counts it. No scope the attacker made
  // stays, nor anything in one.
  {
    const int live = w.LiveOf(pt, item);
    const auto [newcomer_areas, newcomer_cells] = w.server.OnLoop([&] {
      std::pair<std::int64_t, std::int64_t> kept{0, 0};
      for (const auto& [area, entry] : state->Areas()) kept.first += area == kNewcomerArea ? 1 : 0;
      for (const auto& [cell, entry] : state->Cells()) kept.second += cell.Area() == kNewcomerArea ? 1 : 0;
      return kept;
    });
    HostileWorld::Tables expected = tables_before;
    expected["world: areas"] += newcomer_areas;
    expected["world: area ids"] += newcomer_areas;
    expected["world: cells"] += newcomer_cells;
    expected["world: cell ids"] += newcomer_cells;
    expected["replication: creation shares"] += live > 0 ? 1 : 0;
    expected["replication: creators"] += live;
    // The relay's side of the departures and the fan-out settle on their threads.
    HostileWorld::Tables tables_after;
    for (auto end = std::chrono::steady_clock::now() + 5s;
         (tables_after = w.TableSizes()) != expected && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    for (const auto& [name, size] : expected) EXPECT_EQ(tables_after[name], size) << name;
    EXPECT_EQ(tables_after.size(), expected.size());
    EXPECT_EQ(w.EntityCount(), entities_before + live + newcomer_areas + newcomer_cells);
  }
  EXPECT_EQ(w.server.OnLoop([&] { return state->QueuedWorkCount(); }), 0u);
  EXPECT_TRUE(w.Play());

  // The stop saves everything: no save failed, every good slot is there;
  // and no world work failed on what the attacker sent.
  w.server.Stop();
  for (const auto& r : w.server.Logs()) {
    EXPECT_FALSE(r.level >= logging::LogLevel::Error && r.category.find("Save") != std::string::npos)
        << r.category << ": " << r.message;
    EXPECT_EQ(r.message_template.find("could not handle a network event"), std::string::npos)
        << r.message << ": " << r.exception;
  }
  for (const fs::path& slot : w.GoodSlots()) EXPECT_TRUE(fs::exists(slot)) << slot;
}

// A game client sends all it created in one tick as one message, and the
// world applies a message whole: one of several updates' share is taken (its
// creations owed by the updates after it), one past the message bound is not.
TEST(HostileCreations, AMessageOverOneUpdatesShareIsAppliedWholeAndOnePastTheBoundIsRefused) {
  HostileWorld w;
  const api::ArchetypeId item =
      w.server.OnLoop([&] { return *w.server.Get<api::Store>()->GetId("DroppedItem"); });
  const PlayerShareOptions shares;
  const int whole = shares.MaxCreationsPerMessage();
  ASSERT_GT(whole, shares.EntityCreationsPerUpdate);
  w.a.Send(relay::testing::hostile::CreationPacket(w.area_id, 20'000u, whole, item, w.pa));
  for (auto end = std::chrono::steady_clock::now() + 10s;
       w.LiveOf(w.pa, item) < whole && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(w.LiveOf(w.pa, item), whole);
  w.a.Send(relay::testing::hostile::CreationPacket(w.area_id, 30'000u, whole + 1, item, w.pa));
  ASSERT_TRUE(w.Play());  // behind the refused message
  EXPECT_EQ(w.LiveOf(w.pa, item), whole);
  const auto logs = w.server.Logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const logging::MemorySink::Record& r) {
    return r.level == logging::LogLevel::Warning &&
           r.message.find("more than one message may carry") != std::string::npos;
  }));
}

// An attacker over its scope share, then kicked, leaves junk: an area and the
// cells it made in it, empty and holding nothing. What it left is released a
// share per update after it is gone, each release checked again when it runs.
struct JunkLeft {
  static constexpr int kShare = 24;  // the area and 23 of its cells
  static constexpr int kChanges = 2;
  testing::ComposedServer server{testing::ComposedServerOptions{
      .settings = {{"World:MaxScopesPerPlayer", std::to_string(kShare)},
                   {"World:ScopeChangesPerUpdate", std::to_string(kChanges)}}}};
  std::shared_ptr<ServerState> state = server.Get<ServerState>();
  const api::AreaId junk{"Junk", true};
  std::vector<api::CellId> cells = relay::testing::hostile::Cells(0, kShare + 6);
  std::vector<FullCellId> made;  // in the order the world made them
  // The update of each release.
  std::map<std::uint64_t, int> released_in;
  EventToken cell_token, area_token;

  JunkLeft() {
    RelayTestClient attacker;
    const api::PlayerId pt = server.Join(attacker);
    attacker.JoinArea(junk);
    EXPECT_TRUE(server.WaitOnLoop([&] { return state->IsInArea(pt, junk); }));
    attacker.SetActiveCells(cells);
    // Refused beyond its share: from then on its empty junk is releasable.
    EXPECT_TRUE(server.WaitOnLoop(
        [&] { return state->HeldScopesOf(pt) == kShare && !state->ActiveCellsOf(pt).empty(); }));
    EXPECT_TRUE(server.WaitOnLoop([&] { return state->QueuedWorkCount() == 0; }));
    server.OnLoop([&] {
      for (const FullCellId& cell : state->CellIds())
        if (cell.Area() == junk) made.push_back(cell);
      auto loop = server.Get<ServerEcsUpdateLoop>();
      cell_token = state->OnCellDeleted.Add(
          [this, loop](const FullCellId&, const ecs::Entity&) { ++released_in[loop->UpdateNumber()]; });
      area_token = state->OnAreaDeleted.Add(
          [this, loop](const AreaId&, const ecs::Entity&) { ++released_in[loop->UpdateNumber()]; });
      return 0;
    });
    EXPECT_EQ(made.size(), static_cast<std::size_t>(kShare - 1));
    // Kicked for a message over its bound: its own clear of its cells never
    // runs, so its disconnect leaves them all at once.
    attacker.SetActiveCells(
        relay::testing::hostile::Cells(0, PlayerShareOptions{}.MaxActiveCellsPerMessage + 1));
    EXPECT_TRUE(server.WaitOnLoop([&] { return state->TryGetPlayerEntry(pt) == nullptr; }, 10s));
  }
  ~JunkLeft() {
    server.OnLoop([&] {
      state->OnCellDeleted.Remove(cell_token);
      state->OnAreaDeleted.Remove(area_token);
      return 0;
    });
  }
  std::int64_t Size(const std::string& name) {
    return server.OnLoop([&] {
      for (const auto& [table, size] : state->Sizes())
        if (table == name) return size;
      return std::int64_t{-1};
    });
  }
  bool Settled() {
    return server.WaitOnLoop([&] { return state->QueuedWorkCount() == 0; }, 10s) &&
           server.WaitOnLoop(
               [&] {
                 for (const auto& [table, size] : state->Sizes())
                   if ((table == "scope releases" || table == "releasing cells" ||
                        table == "releasing areas") &&
                       size != 0)
                     return false;
                 return true;
               },
               10s);
  }
};

TEST(HostileScopeRelease, WhatALeavingAttackerMadeGoesAShareAPerUpdateAndCanBeJoinedAgain) {
  JunkLeft w;
  ASSERT_TRUE(w.Settled());
  // Its area and every cell it made are gone, never more than the share in one update.
  EXPECT_EQ(w.server.OnLoop([&] { return w.state->TryGetAreaEntry(w.junk) == nullptr; }), true);
  int released = 0;
  for (const auto& [update, count] : w.released_in) {
    released += count;
    EXPECT_LE(count, JunkLeft::kChanges) << "releases in update " << update;
  }
  EXPECT_EQ(released, JunkLeft::kShare);
  EXPECT_EQ(w.Size("area makers"), 0);
  EXPECT_EQ(w.Size("cell makers"), 0);

  // Joined again, the area and a cell are made anew and are the player's.
  RelayTestClient c;
  const api::PlayerId pc = w.server.Join(c);
  c.JoinArea(w.junk);
  const api::CellId first[] = {w.made.front().Cell()};
  c.SetActiveCells(first);
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->HasCellActive(pc, w.made.front()); }));
  w.server.OnLoop([&] {
    const auto* area = w.state->TryGetAreaEntry(w.junk);
    const auto* cell = w.state->TryGetCellEntry(w.made.front());
    EXPECT_TRUE(area && cell);
    if (!area || !cell) return 0;
    EXPECT_FALSE(area->ScopeEntity.IsNull());
    EXPECT_FALSE(cell->ScopeEntity.IsNull());
    EXPECT_EQ(area->Players, std::vector<api::PlayerId>{pc});
    EXPECT_EQ(cell->Players, std::vector<api::PlayerId>{pc});
    return 0;
  });
}

TEST(HostileScopeRelease, APlayerWhoJoinsAScopeQueuedForReleaseKeepsIt) {
  JunkLeft w;
  // The releases wait for the updates after the departure: the area and the
  // last cell made are queued last.
  const FullCellId last = w.made.back();
  const auto [area_scope, cell_scope] = w.server.OnLoop([&] {
    const auto* area = w.state->TryGetAreaEntry(w.junk);
    const auto* cell = w.state->TryGetCellEntry(last);
    return std::make_pair(area ? area->ScopeEntity : ecs::Entity{}, cell ? cell->ScopeEntity : ecs::Entity{});
  });
  ASSERT_FALSE(area_scope.IsNull()) << "released in the departure's update";
  ASSERT_FALSE(cell_scope.IsNull());
  RelayTestClient c;
  const api::PlayerId pc = w.server.Join(c);
  c.JoinArea(w.junk);
  const api::CellId mine[] = {last.Cell()};
  c.SetActiveCells(mine);
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->HasCellActive(pc, last); }));
  ASSERT_TRUE(w.Settled());
  // The same scopes, kept; the rest of the junk released.
  w.server.OnLoop([&] {
    const auto* area = w.state->TryGetAreaEntry(w.junk);
    const auto* cell = w.state->TryGetCellEntry(last);
    EXPECT_TRUE(area && area->ScopeEntity == area_scope);
    EXPECT_TRUE(cell && cell->ScopeEntity == cell_scope);
    int junk_cells = 0;
    for (const FullCellId& id : w.state->CellIds()) junk_cells += id.Area() == w.junk ? 1 : 0;
    EXPECT_EQ(junk_cells, 1);
    return 0;
  });
  // Left again by a player within its share, they stay, as retained scopes do.
  c.Close();
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->TryGetPlayerEntry(pc) == nullptr; }, 10s));
  ASSERT_TRUE(w.Settled());
  EXPECT_TRUE(w.server.OnLoop([&] { return w.state->TryGetCellEntry(last) != nullptr; }));
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostilePlayers, ::testing::Range<std::size_t>(0, WorldAttacks().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = WorldAttacks()[info.param].name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace halvern::relay::server
