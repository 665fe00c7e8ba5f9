// Hostile players against the composed server, one row per attack (the
// drivers are in hostile/WorldAttacks.hpp): while an attacker runs its
// attack, two good players in one area keep playing. Each row asserts that
// the good players' deltas keep arriving, that the log grows by a few lines a
// second at most, that a world save after the attack commits every slot of
// the good scopes, that every table a player can grow (the servers' Sizes()
// and the save writer's slot locks) is back to its start size once the
// attacker is gone (the transport's receive buffers included), that what
// peers make the transport hold stays within its bound for all peers
// together, and that the stop saves without a failure. Meanwhile a third player joins a new area with an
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
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "TempSaveRoot.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/CacheSweep.hpp"
#include "halvern/replication/CachedScopeQueries.hpp"
#include "halvern/replication/EntityDeletedMessageHeader.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"
#include "halvern/replication/ScopeArchetypes.hpp"
#include "halvern/save/AsyncSaveManager.hpp"
#include "halvern/save/SaveService.hpp"
#include "halvern/save/SaveSlot.hpp"
#include "halvern/save/jobs/SavableComponentJobRegistry.hpp"
#include "halvern/save/persistence/ScopeSaveEntityProvider.hpp"
#include "halvern/server/host/Holding.hpp"
#include "halvern/server/loop/UpdateBudget.hpp"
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

// No release of an emptied scope is queued, nor any departure still being looked through for them.
bool NoReleaseWaits(const ServerState& state) {
  for (const auto& [table, size] : state.Sizes())
    if ((table == "cell releases" || table == "area releases" || table == "releasing cells" ||
         table == "releasing areas" || table == "cell sweeps") &&
        size != 0)
      return false;
  return true;
}
constexpr auto kAttackTime = 3s;
// An entity share the creation rows reach within their attack.
constexpr int kEntityShare = 200;
const api::AreaId kGood("Estmark", true);
const api::CellId kGoodCell("3,4", true);
const api::AreaId kNewcomerArea("Carrowen", true);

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
  testing::ComposedServer server;
  RelayTestClient a, b;
  api::PlayerId pa, pb;
  mp::NetworkId area_id;
  mp::NetworkId mine;
  float x = 1.0f;

  static testing::ComposedServerOptions Options(const testsupport::TempSaveRoot& root,
                                                testing::ComposedServerOptions::Settings more) {
    // A scope share that the churn row reaches within its attack.
    testing::ComposedServerOptions::Settings settings{
        root.Setting(),
        {"Save:AutosaveInterval", "00:00:01"},
        {"World:MaxScopesPerPlayer", "64"},
        {"World:MaxEntitiesPerPlayer", std::to_string(kEntityShare)}};
    settings.insert(settings.end(), more.begin(), more.end());
    return {.settings = std::move(settings), .capture_logs = logging::LogLevel::Information};
  }

  explicit HostileWorld(testing::ComposedServerOptions::Settings more = {})
      : server(Options(root, std::move(more))) {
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
    // The good cell keeps state of its own, so the saves write it and its area.
    server.OnLoop([&] {
      state->TryGetCellEntry({kGood, kGoodCell})
          ->ScopeEntity.GetComponent<CellSeedingComponent>()
          .SetRespawnedAtGameHours(6.0f);
      return 0;
    });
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
    add("save",
        {{"slot locks", static_cast<std::int64_t>(server.Get<save::AsyncSaveManager>()->HeldSlotLocks())}});
    return all;
  }
  // The scope queries each system that keeps them holds, in the systems' order.
  std::vector<std::pair<std::string, std::size_t>> CachedScopeQueries() {
    return server.OnLoop([&] {
      std::vector<std::pair<std::string, std::size_t>> counts;
      std::function<void(const ecs::BaseSystem&)> walk = [&](const ecs::BaseSystem& system) {
        if (const auto* cache = dynamic_cast<const mp::ICachedScopeQueries*>(&system))
          counts.emplace_back(system.Name(), cache->CachedScopeQueries());
        if (const auto* group = dynamic_cast<const ecs::SystemGroup*>(&system))
          for (const auto& child : group->ChildSystems()) walk(*child);
      };
      walk(server.Get<api::Store>()->RootSystem());
      return counts;
    });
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
  int sessions = 1;
  AttackTarget target{
      .attacker = attacker,
      .player = pt,
      .good_area = kGood,
      .good_area_id = w.area_id,
      .creatable = item,
      .duration = std::chrono::duration_cast<std::chrono::milliseconds>(kAttackTime),
      .reconnect =
          [&] {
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
          },
      .others = {}};
  // The attack's further connections, ordinary players of their own.
  std::vector<std::unique_ptr<RelayTestClient>> others;
  for (int i = 1; i < attack.connections; ++i) {
    others.push_back(std::make_unique<RelayTestClient>());
    w.server.Join(*others.back());
    target.others.push_back(others.back().get());
    ++sessions;
  }
  transport::NetManager& transport = w.server.Get<RelayServer>()->Manager();
  std::int64_t held_most = 0;  // the transport's receive buffers, all peers together
  const std::size_t lines_before = w.server.Logs().size();
  const auto started = std::chrono::steady_clock::now();
  std::thread driver([&] { attack.drive(target); });
  // The good players play on meanwhile: every move arrives.
  int moves = 0, lost = 0;
  std::optional<std::uint64_t> joined_in;  // updates until the newcomer was in all its cells
  while (std::chrono::steady_clock::now() - started < kAttackTime) {
    ++moves;
    lost += w.Play() ? 0 : 1;
    held_most = std::max(held_most, transport.ReceiveBufferBytes());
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
  EXPECT_LE(held_most, transport.Settings().MaxReceiveBufferBytes);
  if (attack.fills_receive_buffers) {
    EXPECT_GT(held_most, transport.Settings().MaxPeerReceiveBufferBytes);
  }
  EXPECT_TRUE(w.Play());
  ASSERT_TRUE(joined_in.has_value());
  EXPECT_LE(*joined_in, 24u) << "updates until the newcomer was in its area and cells";
  // Its creations, live in the world, across all of its sessions.
  EXPECT_LE(w.LiveOf(pt, item), kEntityShare);
  EXPECT_LE(
      w.server.OnLoop([&] { return w.server.Get<ServerNetworkedStateSynchronizer>()->LiveCreationsOf(pt); }),
      kEntityShare);

  // A few lines a second at most (one per kind and second, and per session
  // of the attacker, each of its connections, its arrival and departure and
  // the line of each autosave, every second, that skips a player whose state
  // is not complete yet; the newcomer's own lines are not the attack's).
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
  EXPECT_LE(static_cast<double>(lines), (10 + seconds) * sessions + 8 * seconds)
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
  for (auto& other : others) other->Close();
  ASSERT_TRUE(w.server.WaitOnLoop(
      [&] { return state->TryGetPlayerEntry(pt) == nullptr && state->TryGetPlayerEntry(pn) == nullptr; },
      10s));
  // Every table is back to its start size, but for what stays by the rules:
  // the newcomer's retained scopes, and what the attacker created in the good
  // area with the share that still counts it. No scope the attacker made
  // stays, nor anything in one.
  {
    // The attacker's orphans go a share per update: count what stays once they are gone.
    auto synchronizer = w.server.Get<ServerNetworkedStateSynchronizer>();
    EXPECT_TRUE(w.server.WaitOnLoop(
        [&] {
          for (const auto& [name, size] : synchronizer->Sizes())
            if (name == "orphans waiting") return size == 0;
          return false;
        },
        10s));
    // What emptied is released a share per update.
    EXPECT_TRUE(w.server.WaitOnLoop([&] { return NoReleaseWaits(*state); }, 10s));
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
    expected["save: slot locks"] = 0;  // none between writes (one may have run at the start)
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

// The delta senders keep a query per send scope they sent to; a player's
// scope entity goes with its session, and what they keep for it goes too,
// however many sessions come and go.
TEST(HostileSessions, WhatTheSendersKeepForAPlayerScopeGoesWithTheSessions) {
  HostileWorld w;
  ASSERT_TRUE(w.Play());
  const auto before = w.CachedScopeQueries();
  ASSERT_FALSE(before.empty());
  auto state = w.server.Get<ServerState>();
  constexpr int kSessions = 3 * static_cast<int>(mp::CacheSweep::kFloor);
  for (int i = 0; i < kSessions; ++i) {
    RelayTestClient visitor;
    const api::PlayerId p = w.server.Join(visitor);
    ASSERT_TRUE(w.server.WaitOnLoop([&] { return state->TryGetPlayerEntry(p) != nullptr; }));
    ASSERT_TRUE(w.Play());  // the senders send to every connected player's scope
    visitor.Close();
    ASSERT_TRUE(w.server.WaitOnLoop([&] { return state->TryGetPlayerEntry(p) == nullptr; }, 10s));
  }
  const auto after = w.CachedScopeQueries();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i)
    EXPECT_LE(after[i].second, std::max(before[i].second, mp::CacheSweep::kFloor)) << after[i].first;
  EXPECT_TRUE(w.Play());
}

// A game client sends all it created in one tick as one message: one of
// several updates' share is taken (created a share per update), one past the
// message bound is not.
TEST(HostileCreations, AMessageOverOneUpdatesShareIsTakenAndOnePastTheBoundIsRefused) {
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

// A player that leaves with many entities nobody may take has them deleted
// a share per update, each announced to the players who stay.
struct Departure : HostileWorld {
  using HostileWorld::HostileWorld;
  RelayTestClient attacker;
  const native::Guid user = native::Guid::NewGuid();
  api::PlayerId pt;
  api::ArchetypeId item;
  std::uint32_t next = 10'000;

  void Arrive() {
    pt = server.JoinAs(attacker, user);
    item = server.OnLoop([&] { return *server.Get<api::Store>()->GetId("DroppedItem"); });
    attacker.JoinArea(kGood);
    auto state = server.Get<ServerState>();
    ASSERT_TRUE(server.WaitOnLoop([&] { return state->IsInArea(pt, kGood); }));
  }
  // `count` new entities of the attacker in the good area, all applied.
  void Create(int count) {
    const int live = LiveOf(pt, item);
    const int per_message = PlayerShareOptions{}.MaxCreationsPerMessage();
    for (int sent = 0; sent < count; sent += per_message) {
      const int n = std::min(per_message, count - sent);
      attacker.Send(relay::testing::hostile::CreationPacket(area_id, next, n, item, pt));
      next += static_cast<std::uint32_t>(n);
    }
    ASSERT_TRUE(server.WaitOnLoop([&] { return LiveOf(pt, item) == live + count; }, 10s));
  }
  void Leave() {
    attacker.Close();
    auto state = server.Get<ServerState>();
    ASSERT_TRUE(server.WaitOnLoop([&] { return state->TryGetPlayerEntry(pt) == nullptr; }, 10s));
  }
  // The ids of the attacker's entities whose deletion `client` was told of.
  std::set<std::uint32_t> DeletionsSeen(RelayTestClient& client) {
    std::set<std::uint32_t> seen;
    for (const ClientMessage& m : client.TakeMessages()) {
      if (m.Code != mp::CodeValue(mp::EntityDeletedMessageHeader::kCode)) continue;
      auto r = m.Reader();
      const auto id = mp::EntityDeletedMessageHeader::Read(r).Entity;
      if (id.Player == pt) seen.insert(id.Sequence);
    }
    return seen;
  }
};

// Per world update, how many of the attacker's entities were deleted, and
// the updates in which the world raised `event` (its leave or its join of
// an area) for it. Declared before the Departure it watches, so that it
// outlives the server whose loop writes it.
struct DepartureLog {
  std::map<std::uint64_t, int> deleted;
  std::vector<std::uint64_t> raised;

  template <class Event, class Owner>
  void Start(Departure& w, Event Owner::*event) {
    ServerEcsUpdateLoop* loop = w.server.Get<ServerEcsUpdateLoop>().get();
    ServerState* state = w.server.Get<ServerState>().get();
    ecs::EntityStore* store = w.server.Get<ecs::EntityStore>().get();
    w.server.OnLoop([&] {
      deleted_token_ = store->OnEntityDelete.Add([this, loop, &w](ecs::Entity entity) {
        mp::MetadataComponent metadata;
        if (entity.TryGetComponent(metadata) && metadata.NetId().Player == w.pt)
          ++deleted[loop->UpdateNumber()];
      });
      raised_token_ = (state->*event).Add([this, loop, &w](api::PlayerId player, const api::AreaId&) {
        if (player == w.pt) raised.push_back(loop->UpdateNumber());
      });
      return 0;
    });
  }
  template <class Event, class Owner>
  void Stop(Departure& w, Event Owner::*event) {
    w.server.OnLoop([&] {
      w.server.Get<ecs::EntityStore>()->OnEntityDelete.Remove(deleted_token_);
      (w.server.Get<ServerState>().get()->*event).Remove(raised_token_);
      return 0;
    });
  }
  // Deletions in the updates from `from` to `to`.
  int DeletedIn(std::uint64_t from, std::uint64_t to) const {
    int n = 0;
    for (auto it = deleted.lower_bound(from); it != deleted.end() && it->first <= to; ++it) n += it->second;
    return n;
  }

 private:
  EventToken deleted_token_{}, raised_token_{};
};

TEST(HostileDepartures, OrphansAreDeletedAShareAnUpdateAndEveryOneIsAnnounced) {
  std::map<std::uint64_t, int> per_update;  // loop thread; outlives the server, whose loop writes it
  Departure w;
  ASSERT_NO_FATAL_FAILURE(w.Arrive());
  ASSERT_NO_FATAL_FAILURE(w.Create(kEntityShare));
  auto loop = w.server.Get<ServerEcsUpdateLoop>();
  auto store = w.server.Get<ecs::EntityStore>();
  const EventToken token = w.server.OnLoop([&] {
    return store->OnEntityDelete.Add([&](ecs::Entity entity) {
      mp::MetadataComponent metadata;
      if (entity.TryGetComponent(metadata) && metadata.NetId().Player == w.pt)
        ++per_update[loop->UpdateNumber()];
    });
  });
  w.b.TakeMessages();
  ASSERT_NO_FATAL_FAILURE(w.Leave());
  EXPECT_TRUE(w.server.WaitOnLoop([&] { return w.LiveOf(w.pt, w.item) == 0; }, 10s));
  const auto seen = w.server.OnLoop([&] {
    store->OnEntityDelete.Remove(token);
    return per_update;
  });
  int deleted = 0, most = 0;
  for (const auto& [update, count] : seen) {
    deleted += count;
    most = std::max(most, count);
  }
  EXPECT_EQ(deleted, kEntityShare);
  EXPECT_LE(most, PlayerShareOptions{}.OrphanDeletionsPerUpdate);
  // The player who stays hears of every one, once.
  std::set<std::uint32_t> told;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       told.size() < static_cast<std::size_t>(kEntityShare) && std::chrono::steady_clock::now() < end;) {
    told.merge(w.DeletionsSeen(w.b));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(told.size(), static_cast<std::size_t>(kEntityShare));
  EXPECT_EQ(w.server.OnLoop(
                [&] { return w.server.Get<ServerNetworkedStateSynchronizer>()->LiveCreationsOf(w.pt); }),
            0);
  EXPECT_TRUE(w.Play());
}

// A departure walks what the player had in the world twice, once at its
// leave (its entities passed on or queued for deletion) and once at its
// disconnect (its save): never both in one update, though the network
// server sends them back to back. The order stays, and the orphans still
// all go.
TEST(HostileDepartures, TheLeaveAndTheDisconnectBehindItRunInSeparateUpdates) {
  std::vector<std::pair<std::string, std::uint64_t>> steps;  // loop thread; outlives the server
  Departure w;
  ASSERT_NO_FATAL_FAILURE(w.Arrive());
  ASSERT_NO_FATAL_FAILURE(w.Create(kEntityShare));
  auto loop = w.server.Get<ServerEcsUpdateLoop>();
  auto state = w.server.Get<ServerState>();
  const auto [left, gone] = w.server.OnLoop([&] {
    return std::pair{state->OnPlayerLeftArea.Add([&](api::PlayerId player, const api::AreaId&) {
                       if (player == w.pt) steps.emplace_back("left", loop->UpdateNumber());
                     }),
                     state->OnPlayerDisconnected.Add(
                         [&](api::PlayerId player, const ecs::Entity&, transport::DisconnectReason) {
                           if (player == w.pt) steps.emplace_back("disconnected", loop->UpdateNumber());
                         })};
  });
  ASSERT_NO_FATAL_FAILURE(w.Leave());
  const auto seen = w.server.OnLoop([&] {
    state->OnPlayerLeftArea.Remove(left);
    state->OnPlayerDisconnected.Remove(gone);
    return steps;
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "left");
  EXPECT_EQ(seen[1].first, "disconnected");
  // The update after the leave takes in the orphans it queued.
  EXPECT_GE(seen[1].second, seen[0].second + 2);
  EXPECT_TRUE(w.server.WaitOnLoop([&] { return w.LiveOf(w.pt, w.item) == 0; }, 10s));
  EXPECT_TRUE(w.Play());
}

// A client that closes as soon as it is welcomed: its connect and its
// disconnect reach the world back to back. The update after the connect
// sends it its snapshots; the disconnect (its save) never shares it.
TEST(HostileDepartures, ADisconnectRightBehindItsConnectWaitsOutTheSnapshots) {
  std::vector<std::pair<std::string, std::uint64_t>> steps;  // loop thread; outlives the server
  HostileWorld w;
  auto loop = w.server.Get<ServerEcsUpdateLoop>();
  auto state = w.server.Get<ServerState>();
  const native::Guid user = native::Guid::NewGuid();
  std::optional<api::PlayerId> pt;
  const auto [connected, gone] = w.server.OnLoop([&] {
    return std::pair{state->OnPlayerConnected.Add([&](api::PlayerId player, const ecs::Entity&) {
                       if (player != w.pa && player != w.pb)
                         steps.emplace_back("connected", loop->UpdateNumber());
                     }),
                     state->OnPlayerDisconnected.Add(
                         [&](api::PlayerId player, const ecs::Entity&, transport::DisconnectReason) {
                           if (player != w.pa && player != w.pb)
                             steps.emplace_back("disconnected", loop->UpdateNumber());
                         })};
  });
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    RelayTestClient attacker;
    pt = w.server.JoinAs(attacker, user);
    attacker.Close();
    ASSERT_TRUE(w.server.WaitOnLoop([&] { return state->TryGetPlayerEntry(*pt) == nullptr; }, 10s));
  }
  const auto seen = w.server.OnLoop([&] {
    state->OnPlayerConnected.Remove(connected);
    state->OnPlayerDisconnected.Remove(gone);
    return steps;
  });
  ASSERT_EQ(seen.size(), 2u * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    const auto& in = seen[2 * round];
    const auto& out = seen[2 * round + 1];
    EXPECT_EQ(in.first, "connected");
    EXPECT_EQ(out.first, "disconnected");
    EXPECT_GE(out.second, in.second + 2) << "round " << round;
  }
  EXPECT_TRUE(w.Play());
}

// Taking a departure's orphans in marks each one unsaved: that update
// deletes none of them, and the next begins.
TEST(HostileDepartures, TheUpdateThatTakesTheOrphansInDeletesNone) {
  DepartureLog log;
  Departure w;
  ASSERT_NO_FATAL_FAILURE(w.Arrive());
  ASSERT_NO_FATAL_FAILURE(w.Create(kEntityShare));
  log.Start(w, &ServerState::OnPlayerLeftArea);
  ASSERT_NO_FATAL_FAILURE(w.Leave());
  EXPECT_TRUE(w.server.WaitOnLoop([&] { return w.LiveOf(w.pt, w.item) == 0; }, 10s));
  log.Stop(w, &ServerState::OnPlayerLeftArea);
  ASSERT_EQ(log.raised.size(), 1u);
  ASSERT_FALSE(log.deleted.empty());
  // The leave runs after its update's systems; the next update takes the orphans in.
  EXPECT_GT(log.deleted.begin()->first, log.raised[0] + 1);
}

// The owner comes back while its orphans are still being deleted: the
// update that sends it the area's snapshot deletes none of them, and the
// deletions go on after it.
TEST(HostileDepartures, TheUpdateAfterAJoinLeavesTheOrphansForTheNext) {
  DepartureLog log;
  Departure w(testing::ComposedServerOptions::Settings{{"World:OrphanDeletionsPerUpdate", "1"}});
  ASSERT_NO_FATAL_FAILURE(w.Arrive());
  ASSERT_NO_FATAL_FAILURE(w.Create(kEntityShare));
  auto loop = w.server.Get<ServerEcsUpdateLoop>();
  auto state = w.server.Get<ServerState>();
  log.Start(w, &ServerState::OnPlayerJoinedArea);
  ASSERT_NO_FATAL_FAILURE(w.Leave());
  ASSERT_EQ(w.server.JoinAs(w.attacker, w.user), w.pt);
  w.attacker.JoinArea(kGood);
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return state->IsInArea(w.pt, kGood); }));
  const std::uint64_t now = w.server.OnLoop([&] { return loop->UpdateNumber(); });
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return loop->UpdateNumber() >= now + 8; }));
  log.Stop(w, &ServerState::OnPlayerJoinedArea);
  ASSERT_EQ(log.raised.size(), 1u);
  ASSERT_GT(w.LiveOf(w.pt, w.item), 0) << "the hand-off ended before the owner came back";
  // The join runs after the update's systems; the next update sends its snapshot.
  const std::uint64_t join = log.raised[0];
  EXPECT_EQ(log.DeletedIn(join + 1, join + 1), 0);
  EXPECT_GE(log.DeletedIn(join + 2, join + 8), 1);
  EXPECT_TRUE(w.server.WaitOnLoop([&] { return w.LiveOf(w.pt, w.item) == 0; }, 10s));
  EXPECT_TRUE(w.Play());
}

// The owner comes back (and leaves and joins again) while its orphans are
// still being deleted: they all go, the returning session is told of those
// it was shown, and the share they held is its own again afterwards.
TEST(HostileDepartures, AReconnectWhileOrphansAreDeletedSeesThemGoAndGetsItsShareBack) {
  Departure w(testing::ComposedServerOptions::Settings{{"World:OrphanDeletionsPerUpdate", "1"}});
  ASSERT_NO_FATAL_FAILURE(w.Arrive());
  ASSERT_NO_FATAL_FAILURE(w.Create(kEntityShare));
  ASSERT_NO_FATAL_FAILURE(w.Leave());
  ASSERT_EQ(w.server.JoinAs(w.attacker, w.user), w.pt);
  w.attacker.JoinArea(kGood);
  auto state = w.server.Get<ServerState>();
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return state->IsInArea(w.pt, kGood); }));
  ASSERT_GT(w.LiveOf(w.pt, w.item), 0) << "the hand-off ended before the owner came back";
  // Leaving the area and joining it again queues nothing twice.
  w.attacker.LeaveArea();
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return !state->IsInArea(w.pt, kGood); }));
  w.attacker.JoinArea(kGood);
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return state->IsInArea(w.pt, kGood); }));
  w.attacker.TakeMessages();
  const int left_at_return = w.LiveOf(w.pt, w.item);
  ASSERT_GT(left_at_return, 0) << "the hand-off ended before the owner came back";

  EXPECT_TRUE(w.server.WaitOnLoop([&] { return w.LiveOf(w.pt, w.item) == 0; }, 10s));
  EXPECT_EQ(w.server.OnLoop(
                [&] { return w.server.Get<ServerNetworkedStateSynchronizer>()->LiveCreationsOf(w.pt); }),
            0);
  // The returning session is told of at least those still there when it came back.
  std::set<std::uint32_t> told;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       told.size() < static_cast<std::size_t>(left_at_return) && std::chrono::steady_clock::now() < end;) {
    told.merge(w.DeletionsSeen(w.attacker));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(told.size(), static_cast<std::size_t>(left_at_return));
  // Its whole share is free again, and what it makes now stays.
  ASSERT_NO_FATAL_FAILURE(w.Create(kEntityShare));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.LiveOf(w.pt, w.item), kEntityShare);
  EXPECT_TRUE(w.Play());
}

// A world save taken while a leaving player's orphans wait for their turn
// keeps none of them: after a restart they would come back as the area's.
TEST(HostileDepartures, AWorldSaveWhileOrphansWaitKeepsNoneOfThem) {
  Departure w(testing::ComposedServerOptions::Settings{{"World:OrphanDeletionsPerUpdate", "1"}});
  ASSERT_NO_FATAL_FAILURE(w.Arrive());
  auto saves = w.server.Get<save::ISaveService>();
  const int before = w.server.OnLoop([&] { return saves->SaveWorld("test").Entities; });
  ASSERT_NO_FATAL_FAILURE(w.Create(kEntityShare));
  // Given persistent ids and the area's layer, as a game's items get theirs,
  // they are saved while it plays.
  w.server.OnLoop([&] {
    std::vector<ecs::Entity> made;
    ecs::ArchetypeQuery<mp::MetadataComponent> query(*w.server.Get<ecs::EntityStore>());
    query.ForEachEntity([&](mp::MetadataComponent& metadata, ecs::Entity entity) {
      if (metadata.NetId().Player == w.pt && metadata.Archetype() == w.item) made.push_back(entity);
    });
    for (ecs::Entity& entity : made) {
      entity.AddComponent(api::PersistentIdComponent{api::PersistentId::NewId()});
      entity.AddComponent(api::saves::SaveLayerComponent{api::saves::SaveLayer::Area});
    }
  });
  ASSERT_EQ(w.server.OnLoop([&] { return saves->SaveWorld("test").Entities; }), before + kEntityShare)
      << "the attacker's entities are savable while it plays";
  ASSERT_NO_FATAL_FAILURE(w.Leave());
  ASSERT_TRUE(w.server.WaitOnLoop([&] {
    const int live = w.LiveOf(w.pt, w.item);
    return live > 0 && live < kEntityShare;
  })) << "the hand-off is not under way";
  EXPECT_EQ(w.server.OnLoop([&] { return saves->SaveWorld("test").Entities; }), before);
  EXPECT_TRUE(w.server.WaitOnLoop([&] { return w.LiveOf(w.pt, w.item) == 0; }, 10s));
  EXPECT_TRUE(w.Play());
}

// An attacker over its scope share, then kicked, leaves junk: an area and the
// cells it made in it, empty and holding nothing. What it left is released a
// share per update after it is gone, each release checked again when it runs.
struct JunkLeft {
  static constexpr int kShare = 24;  // the area and 23 of its cells
  static constexpr int kChanges = 2;
  testsupport::TempSaveRoot root;
  testing::ComposedServer server;
  std::shared_ptr<ServerState> state = server.Get<ServerState>();
  const api::AreaId junk{"Junk", true};
  std::vector<api::CellId> cells = relay::testing::hostile::Cells(0, kShare + 6);
  std::vector<FullCellId> made;  // in the order the world made them
  // The update of each release.
  std::map<std::uint64_t, int> released_in;
  EventToken cell_token, area_token;

  // for_all: the world's scope changes per update (the releases take half).
  explicit JunkLeft(int for_all = 4)
      : server{testing::ComposedServerOptions{
            .settings = {root.Setting(),
                         {"World:MaxScopesPerPlayer", std::to_string(kShare)},
                         {"World:ScopeChangesPerUpdate", std::to_string(kChanges)},
                         {"World:ScopeChangesPerUpdateForAll", std::to_string(for_all)}}}} {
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
           server.WaitOnLoop([&] { return NoReleaseWaits(*state); }, 10s);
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

// What is released leaves no slot file behind: a restart must not bring the
// junk back.
TEST(HostileScopeRelease, ReleasedScopesLeaveNoSaveFiles) {
  JunkLeft w;
  ASSERT_TRUE(w.Settled());
  // A world save after the releases, then its files on disk: the releases'
  // own writes went before it.
  auto saves = w.server.Get<save::ISaveService>();
  w.server.OnLoop([&] { return saves->SaveWorld("test").Entities; });
  const fs::path global = w.root.Path() / save::SaveSlot::Global().ToString();
  for (int i = 0; i < 500 && !fs::exists(global); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(global));
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> junk;
  for (const auto& entry : fs::recursive_directory_iterator(w.root.Path()))
    if (entry.path().string().find("Junk") != std::string::npos) junk.push_back(entry.path().string());
  EXPECT_TRUE(junk.empty()) << junk.size() << " junk paths, the first " << junk.front();
}

// Also with the world's share no larger than the releases' own, which
// once let them take every update and the join come after the area went.
TEST(HostileScopeRelease, APlayerWhoJoinsAScopeQueuedForReleaseKeepsIt) {
  for (const int for_all : {4, 2}) {
    SCOPED_TRACE("World:ScopeChangesPerUpdateForAll " + std::to_string(for_all));
    JunkLeft w(for_all);
    // The releases wait for the updates after the departure: the area and the
    // last cell made are queued last.
    const FullCellId last = w.made.back();
    const auto [area_scope, cell_scope] = w.server.OnLoop([&] {
      const auto* area = w.state->TryGetAreaEntry(w.junk);
      const auto* cell = w.state->TryGetCellEntry(last);
      return std::make_pair(area ? area->ScopeEntity : ecs::Entity{},
                            cell ? cell->ScopeEntity : ecs::Entity{});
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
    // Left again, they are still what the attacker made and holds nothing: they go.
    c.Close();
    ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->TryGetPlayerEntry(pc) == nullptr; }, 10s));
    ASSERT_TRUE(w.Settled());
    EXPECT_TRUE(w.server.OnLoop([&] {
      return w.state->TryGetCellEntry(last) == nullptr && w.state->TryGetAreaEntry(w.junk) == nullptr;
    }));
  }
}

// Accounts that make new areas and cells and leave them, at a pace under
// every request bound: what they made goes once they are out of it, so the
// tables never fill with it, whoever else comes.
struct ScopeAttack {
  testsupport::TempSaveRoot root;
  std::optional<testing::ComposedServer> server;
  std::shared_ptr<ServerState> state;

  static testing::ComposedServerOptions::Settings Settings(const testsupport::TempSaveRoot& root,
                                                           testing::ComposedServerOptions::Settings more) {
    // Faster than the defaults, so that an attack of seconds makes hundreds
    // of scopes; each account's own bounds still hold.
    testing::ComposedServerOptions::Settings settings{root.Setting(),
                                                      {"World:AreaAndCellRequestsPerSecond", "400"},
                                                      {"World:ScopesPerSecond", "1000"},
                                                      {"World:ScopeChangesPerUpdate", "16"},
                                                      {"World:ScopeChangesPerUpdateForAll", "64"},
                                                      {"World:CellsPerUpdateForAll", "1024"},
                                                      {"World:MaxQueuedEventsPerPlayer", "1024"}};
    settings.insert(settings.end(), more.begin(), more.end());
    return settings;
  }
  using Registrations = std::function<void(host::ServiceCollection&)>;
  explicit ScopeAttack(testing::ComposedServerOptions::Settings more = {}, Registrations after = {})
      : more_(std::move(more)), after_(std::move(after)) {
    Start();
  }
  void Start() {
    server.emplace(testing::ComposedServerOptions{
        .settings = Settings(root, more_), .after = after_, .capture_logs = logging::LogLevel::Information});
    state = server->Get<ServerState>();
  }
  void Restart() {
    state.reset();
    server->Stop();
    server.reset();
    Start();
  }
  // Holds the loop while `send` runs, until the world has `count` pieces of
  // work queued (or ten seconds pass), so that it takes them together; gives
  // how many were queued when it let go.
  std::size_t QueueTogether(std::size_t count, const std::function<void()>& send) {
    std::promise<void> holding;
    std::size_t held = 0;
    std::thread hold([&] {
      held = server->OnLoop([&] {
        holding.set_value();
        for (int i = 0; i < 2000 && state->QueuedWorkCount() < count; ++i) std::this_thread::sleep_for(5ms);
        return state->QueuedWorkCount();
      });
    });
    holding.get_future().wait();
    send();
    hold.join();
    return held;
  }
  // Joins area "Junk" and makes `cells` new cells there, 200 a message.
  // Cells it walks out of stay while it is in the area: all of them go at its leave.
  bool MakeJunk(RelayTestClient& c, api::PlayerId p, int cells) {
    const api::AreaId junk("Junk", true);
    c.JoinArea(junk);
    if (!server->WaitOnLoop([&] { return state->IsInArea(p, junk); })) return false;
    // Each list once the last is in: a newer list replaces one still waiting.
    for (int first = 0; first < cells; first += 200) {
      const int n = std::min(200, cells - first);
      c.SetActiveCells(relay::testing::hostile::Cells(first, n));
      if (!server->WaitOnLoop([&] { return Scopes("Junk") == std::make_pair(1, first + n); }, 20s))
        return false;
    }
    return true;
  }
  // Joins `areas` new areas, each with `cells` new cells active, one after
  // the other (each join leaves the area before), then leaves the last.
  void MakeAndLeave(RelayTestClient& c, api::PlayerId p, const std::string& prefix, int areas, int cells,
                    const std::function<void(const api::AreaId&)>& in_it = {}) {
    for (int i = 0; i < areas && c.IsConnected(); ++i) {
      const api::AreaId area(prefix + std::to_string(i), true);
      c.JoinArea(area);
      c.SetActiveCells(relay::testing::hostile::Cells(i * cells, cells));
      if (in_it) {
        ASSERT_TRUE(server->WaitOnLoop([&] { return state->IsInArea(p, area); }));
        in_it(area);
      }
      std::this_thread::sleep_for(25ms);
    }
    c.LeaveArea();
  }
  // The areas and cells whose area's name starts with `prefix`.
  std::pair<int, int> Scopes(const std::string& prefix) {
    return server->OnLoop([&] {
      std::pair<int, int> n{0, 0};
      auto of = [&](const api::AreaId& area) { return area.Name().ToManaged().starts_with(prefix); };
      for (const auto& [area, entry] : state->Areas()) n.first += of(area) ? 1 : 0;
      for (const auto& [cell, entry] : state->Cells()) n.second += of(cell.Area()) ? 1 : 0;
      return n;
    });
  }
  bool Settled() {
    return server->WaitOnLoop([&] { return state->QueuedWorkCount() == 0 && NoReleaseWaits(*state); }, 10s);
  }
  // A newcomer joins a new area with new cells and is in all of them.
  void NewcomerJoins(const std::string& name, int cell_count = 25) {
    RelayTestClient newcomer;
    const api::PlayerId pn = server->Join(newcomer);
    const api::AreaId area(name, true);
    const auto cells = relay::testing::hostile::Cells(700'000, cell_count);
    newcomer.JoinArea(area);
    newcomer.SetActiveCells(cells);
    EXPECT_TRUE(server->WaitOnLoop(
        [&] {
          for (const api::CellId& c : cells)
            if (!state->HasCellActive(pn, {area, c})) return false;
          return true;
        },
        5s))
        << "the newcomer is not in its new area and cells";
  }
  // The slot files whose path names `text`.
  std::vector<std::string> FilesNaming(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root.Path()))
      if (entry.path().string().find(text) != std::string::npos) found.push_back(entry.path().string());
    return found;
  }

 private:
  testing::ComposedServerOptions::Settings more_;
  Registrations after_;
};

TEST(HostileScopeShares, SeveralAccountsJoiningAndLeavingNewScopesLeaveTheTablesAsTheyWere) {
  ScopeAttack w;
  constexpr int kAccounts = 3, kAreas = 60, kCells = 4;
  std::vector<std::unique_ptr<RelayTestClient>> clients;
  std::vector<api::PlayerId> players;
  for (int i = 0; i < kAccounts; ++i) {
    clients.push_back(std::make_unique<RelayTestClient>());
    players.push_back(w.server->Join(*clients.back()));
  }
  std::vector<std::thread> drivers;
  for (int i = 0; i < kAccounts; ++i)
    drivers.emplace_back([&, i] {
      w.MakeAndLeave(*clients[i], players[i], "Junk" + std::to_string(i) + "-", kAreas, kCells);
    });
  for (std::thread& d : drivers) d.join();
  for (int i = 0; i < kAccounts; ++i) {
    ASSERT_TRUE(clients[i]->IsConnected()) << "account " << i << " was dropped";
    ASSERT_TRUE(w.server->WaitOnLoop([&] {
      const auto* entry = w.state->TryGetPlayerEntry(players[i]);
      return entry != nullptr && !entry->Area;
    }));
  }
  ASSERT_TRUE(w.Settled());
  // While they are still connected, nothing of what they left stands.
  EXPECT_EQ(w.Scopes("Junk"), std::make_pair(0, 0));
  for (auto& c : clients) c->Close();
  ASSERT_TRUE(w.server->WaitOnLoop([&] { return w.state->ConnectedPlayers().empty(); }, 10s));
  ASSERT_TRUE(w.Settled());
  for (const auto& [table, size] : w.server->OnLoop([&] { return w.state->Sizes(); })) {
    if (table == "area makers" || table == "cell makers" || table == "scope shares") {
      EXPECT_EQ(size, 0) << table;
    }
  }
  w.NewcomerJoins("Carrowen");
}

// Many accounts making new scopes at once: the world makes at most its
// share of scope changes in one update (a join's counted in the update
// that sends its snapshot), whatever their number, and an
// account that comes last still has its turn within a few updates instead
// of waiting behind every one of them.
TEST(HostileScopeShares, ManyAccountsMakingScopesAtOnceShareTheWorldsChangesPerUpdate) {
  constexpr int kAccounts = 6, kCells = 20, kForAll = 4;
  ScopeAttack w(
      {{"World:ScopeChangesPerUpdate", "2"}, {"World:ScopeChangesPerUpdateForAll", std::to_string(kForAll)}});
  std::vector<std::unique_ptr<RelayTestClient>> clients;
  std::vector<api::PlayerId> players;
  for (int i = 0; i <= kAccounts; ++i) {  // the last one is the newcomer
    clients.push_back(std::make_unique<RelayTestClient>());
    players.push_back(w.server->Join(*clients.back()));
  }
  std::map<std::uint64_t, int> changes_in;  // by update
  std::vector<std::string> made;            // the areas and cells' areas, in order
  auto loop = w.server->Get<ServerEcsUpdateLoop>();
  std::vector<EventToken> tokens = w.server->OnLoop([&] {
    auto change = [&] { ++changes_in[loop->UpdateNumber()]; };
    return std::vector<EventToken>{
        w.state->OnAreaCreated.Add([&, change](const AreaId& a, const ecs::Entity&) {
          change();
          made.push_back(a.Name().ToManaged());
        }),
        w.state->OnCellCreated.Add([&, change](const FullCellId& c, const ecs::Entity&) {
          change();
          made.push_back(c.Area().Name().ToManaged());
        }),
        w.state->OnAreaDeleted.Add([change](const AreaId&, const ecs::Entity&) { change(); }),
        w.state->OnCellDeleted.Add([change](const FullCellId&, const ecs::Entity&) { change(); }),
        // A join's own change is its snapshot, which the next update sends.
        w.state->OnPlayerJoinedArea.Add(
            [&changes_in, loop](api::PlayerId, const AreaId&) { ++changes_in[loop->UpdateNumber() + 1]; })};
  });
  // The world takes none of the requests until all are in, so the last
  // account's comes last, never late (a busy machine may delay a client).
  const api::AreaId last("Carrowen", true);
  const std::size_t held = w.QueueTogether(2 * kAccounts + 1, [&] {
    for (int i = 0; i < kAccounts; ++i) {
      clients[i]->JoinArea(api::AreaId("Many" + std::to_string(i), true));
      clients[i]->SetActiveCells(relay::testing::hostile::Cells(i * 100, kCells));
    }
    clients[kAccounts]->JoinArea(last);
  });
  ASSERT_EQ(held, 2 * kAccounts + 1);
  ASSERT_TRUE(w.server->WaitOnLoop(
      [&] {
        return w.state->IsInArea(players[kAccounts], last) &&
               static_cast<int>(made.size()) == kAccounts * (kCells + 1) + 1;
      },
      10s));
  w.server->OnLoop([&] {
    w.state->OnAreaCreated.Remove(tokens[0]);
    w.state->OnCellCreated.Remove(tokens[1]);
    w.state->OnAreaDeleted.Remove(tokens[2]);
    w.state->OnCellDeleted.Remove(tokens[3]);
    w.state->OnPlayerJoinedArea.Remove(tokens[4]);
    return 0;
  });
  int worst = 0;
  for (const auto& [update, count] : changes_in) worst = std::max(worst, count);
  EXPECT_LE(worst, kForAll);
  // Its turn comes after each account's join, with what the world's share
  // let in before each (a join ends its update's share), not after
  // everything the others asked for.
  const auto at = std::find(made.begin(), made.end(), "Carrowen") - made.begin();
  EXPECT_LT(at, kForAll * kAccounts) << "the last account's area came " << at << "th of " << made.size();
}

// A join makes the joiner's own entities (and here its area), and the next
// update sends its snapshot, which writes them whole: neither update makes
// a scope besides, whatever room the shares had; the cells come after.
TEST(HostileScopeShares, AJoinsUpdateAndTheOneThatSendsItsSnapshotMakeNoOtherScope) {
  constexpr int kChanges = 2, kCells = 6;
  ScopeAttack w({{"World:ScopeChangesPerUpdate", std::to_string(kChanges)}});
  RelayTestClient client;
  const api::PlayerId player = w.server->Join(client);
  auto loop = w.server->Get<ServerEcsUpdateLoop>();
  std::optional<std::uint64_t> joined;
  std::map<std::uint64_t, int> cells_in;  // by update
  const auto [join_token, cell_token] = w.server->OnLoop([&] {
    return std::pair{w.state->OnPlayerJoinedArea.Add([&](api::PlayerId p, const AreaId&) {
                       if (p == player) joined = loop->UpdateNumber();
                     }),
                     w.state->OnCellCreated.Add(
                         [&](const FullCellId&, const ecs::Entity&) { ++cells_in[loop->UpdateNumber()]; })};
  });
  // Both requests queued before the world takes either.
  const api::AreaId area("Snapshot", true);
  w.QueueTogether(2, [&] {
    client.JoinArea(area);
    client.SetActiveCells(relay::testing::hostile::Cells(0, kCells));
  });
  ASSERT_TRUE(w.server->WaitOnLoop([&] { return w.state->ActiveCellsOf(player).size() == kCells; }, 10s));
  w.server->OnLoop([&] {
    w.state->OnPlayerJoinedArea.Remove(join_token);
    w.state->OnCellCreated.Remove(cell_token);
    return 0;
  });
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(cells_in[*joined], 0) << "a cell made after the join in its update";
  EXPECT_EQ(cells_in[*joined + 1], 0) << "a cell made beside the join's snapshot";
  for (const auto& [update, count] : cells_in) EXPECT_LE(count, kChanges) << "update " << update;
}

// Each player's own cell share let a few accounts drop a hundred cells in
// one update, each told to every cell subscriber: the cells all players'
// work names or drops share one budget per update, and the rest waits.
TEST(HostileScopeShares, ThePlayersDroppedCellsShareTheWorldsCellsPerUpdate) {
  constexpr int kPlayers = 4, kCells = 16, kForAll = 16;
  ScopeAttack w({{"World:CellsPerUpdateForAll", std::to_string(kForAll)}});
  std::vector<std::unique_ptr<RelayTestClient>> clients;
  std::vector<api::PlayerId> players;
  const api::AreaId area("Drops", true);
  for (int k = 0; k < kPlayers; ++k) {
    players.push_back(w.server->Join(*clients.emplace_back(std::make_unique<RelayTestClient>())));
    clients.back()->JoinArea(area);
    clients.back()->SetActiveCells(relay::testing::hostile::Cells(k * kCells, kCells));
  }
  ASSERT_TRUE(w.server->WaitOnLoop(
      [&] {
        for (const api::PlayerId p : players)
          if (w.state->ActiveCellsOf(p).size() != kCells) return false;
        return w.state->QueuedWorkCount() == 0;
      },
      10s));
  auto loop = w.server->Get<ServerEcsUpdateLoop>();
  std::map<std::uint64_t, int> dropped_in;  // by update
  const auto token = w.server->OnLoop([&] {
    return w.state->OnPlayerDeactivatedCell.Add(
        [&](api::PlayerId, const FullCellId&) { ++dropped_in[loop->UpdateNumber()]; });
  });
  // Every drop queued before the world takes any.
  w.QueueTogether(kPlayers, [&] {
    for (auto& client : clients) client->SetActiveCells({});
  });
  ASSERT_TRUE(w.server->WaitOnLoop(
      [&] {
        for (const api::PlayerId p : players)
          if (!w.state->ActiveCellsOf(p).empty()) return false;
        return w.state->QueuedWorkCount() == 0;
      },
      10s));
  w.server->OnLoop([&] {
    w.state->OnPlayerDeactivatedCell.Remove(token);
    return 0;
  });
  int total = 0;
  for (const auto& [update, count] : dropped_in) {
    EXPECT_LE(count, kForAll) << "update " << update;
    total += count;
  }
  EXPECT_EQ(total, kPlayers * kCells);
}

// A refused join (a new area beyond the account's share) puts no one
// anywhere and sends no snapshot: it takes none of the world's share, so the
// cells of a player behind it are made in the update of those of a player
// ahead of it.
TEST(HostileScopeShares, ARefusedJoinHoldsNoOtherPlayersScopesBack) {
  ScopeAttack w({{"World:ScopeChangesPerUpdate", "2"},
                 {"World:ScopeChangesPerUpdateForAll", "4"},
                 {"World:MaxAreasPerPlayer", "1"}});
  RelayTestClient ahead, refused, behind;
  const api::PlayerId pa = w.server->Join(ahead);
  const api::PlayerId pr = w.server->Join(refused);
  const api::PlayerId pb = w.server->Join(behind);
  const api::AreaId area("Refusal", true), own("Own", true);
  ahead.JoinArea(area);
  behind.JoinArea(area);
  refused.JoinArea(own);  // its one area
  ASSERT_TRUE(w.server->WaitOnLoop([&] {
    return w.state->IsInArea(pa, area) && w.state->IsInArea(pb, area) && w.state->IsInArea(pr, own) &&
           w.state->QueuedWorkCount() == 0;
  }));
  auto loop = w.server->Get<ServerEcsUpdateLoop>();
  std::unordered_map<FullCellId, std::uint64_t> made_in;
  const EventToken token = w.server->OnLoop([&] {
    return w.state->OnCellCreated.Add(
        [&](const FullCellId& cell, const ecs::Entity&) { made_in[cell] = loop->UpdateNumber(); });
  });
  // All queued, in this order, before the world takes any.
  const auto first = relay::testing::hostile::Cells(0, 1);
  const auto second = relay::testing::hostile::Cells(100, 2);
  w.QueueTogether(4, [&] {
    ahead.SetActiveCells(first);
    std::this_thread::sleep_for(20ms);
    refused.LeaveArea();
    refused.JoinArea(api::AreaId("Second", true));
    std::this_thread::sleep_for(20ms);
    behind.SetActiveCells(second);
  });
  ASSERT_TRUE(w.server->WaitOnLoop([&] { return w.state->ActiveCellsOf(pb).size() == second.size(); }, 10s));
  w.server->OnLoop([&] {
    w.state->OnCellCreated.Remove(token);
    return 0;
  });
  EXPECT_FALSE(w.server->OnLoop([&] { return w.state->IsInArea(pr, api::AreaId("Second", true)); }));
  ASSERT_TRUE(made_in.contains(FullCellId(area, first[0])));
  const std::uint64_t update = made_in[FullCellId(area, first[0])];
  for (const api::CellId& cell : second)
    EXPECT_EQ(made_in[FullCellId(area, cell)], update) << "a cell held back behind the refused join";
}

TEST(HostileScopeShares, AnAccountThatReconnectsKeepsItsScopeShare) {
  constexpr int kShare = 10;
  ScopeAttack w({{"World:MaxScopesPerPlayer", std::to_string(kShare)}});
  RelayTestClient attacker;
  const native::Guid user = native::Guid::NewGuid();
  api::PlayerId pt = w.server->JoinAs(attacker, user);
  // Each area it makes is kept when empty (as one holding what is saved is),
  // so it stays and counts against the account that made it.
  auto keep = [&](const api::AreaId& area) {
    w.server->OnLoop([&] {
      const ecs::Entity scope = w.state->TryGetAreaEntry(area)->ScopeEntity;
      auto value = scope.GetComponent<mp::EmptyScopeDeletionComponent>();
      value.SetEnabled(true);
      scope.AddComponent(value);
      return 0;
    });
  };
  for (int session = 0; session < 4; ++session) {
    if (session > 0) {
      attacker.Close();
      ASSERT_TRUE(w.server->WaitOnLoop([&] { return w.state->TryGetPlayerEntry(pt) == nullptr; }, 10s));
      ASSERT_EQ(w.server->JoinAs(attacker, user), pt);
    }
    // Its joins beyond the share are refused: the player is then in no area.
    for (int i = 0; i < kShare && attacker.IsConnected(); ++i) {
      const api::AreaId area("Kept" + std::to_string(session) + "-" + std::to_string(i), true);
      attacker.JoinArea(area);
      // The network server's answer comes after it handed the join to the world.
      ASSERT_TRUE(attacker.WaitMessage(mp::CodeValue(mp::RelayMessageCode::AreaEvent), 2s,
                                       [&](const ClientMessage& m) {
                                         auto r = m.Reader();
                                         api::PlayerId::Deserialize(r);
                                         return r.GetByte() == 1 && api::AreaId::Deserialize(r) == area;
                                       }));
      ASSERT_TRUE(w.server->WaitOnLoop([&] { return w.state->QueuedWorkCount() == 0; }));
      if (w.server->OnLoop([&] { return w.state->IsInArea(pt, area); })) keep(area);
    }
  }
  ASSERT_TRUE(w.Settled());
  EXPECT_EQ(w.Scopes("Kept").first, kShare) << "the account's areas, across its sessions";
  EXPECT_EQ(w.server->OnLoop([&] { return w.state->HeldScopesOf(pt); }), kShare);
  w.NewcomerJoins("Carrowen", kShare / 2);
}

// The saves as the composition has them, but one area's save cannot be
// taken: it throws as a save a newer server wrote does, when the world
// first makes the area's scope.
class UnreadableAreaSave final : public IScopeEntityProvider {
 public:
  UnreadableAreaSave(std::unique_ptr<IScopeEntityProvider> saves, api::AreaId unreadable)
      : saves_(std::move(saves)), unreadable_(std::move(unreadable)) {}
  std::optional<ecs::Entity> GetWorld() override { return saves_->GetWorld(); }
  std::optional<ecs::Entity> GetArea(const api::AreaId& area) override {
    if (area == unreadable_)
      throw InvalidOperationException("The Primary save of " + area.ToString() +
                                      " was written by a newer server; this build leaves it as it is.");
    return saves_->GetArea(area);
  }
  std::optional<ecs::Entity> GetCell(const api::FullCellId& cell) override { return saves_->GetCell(cell); }
  std::vector<api::AreaId> SavedAreas() override { return saves_->SavedAreas(); }
  std::vector<api::FullCellId> SavedCells() override { return saves_->SavedCells(); }
  bool HasOwnState(const ecs::Entity& scope) override { return saves_->HasOwnState(scope); }

  static void Register(host::ServiceCollection& services, api::AreaId unreadable) {
    services.AddSingleton<IScopeEntityProvider>([unreadable](host::ServiceProvider& sp) {
      auto saves = sp.GetRequiredService<save::ISaveService>();
      auto manager = sp.GetRequiredService<save::ISaveManager>();
      auto world = sp.GetRequiredService<api::Store>();
      auto entities = sp.GetRequiredService<mp::INetworkedEntityManager>();
      auto w = sp.GetRequiredService<mp::DefaultWorldArchetypeRegistration>();
      auto a = sp.GetRequiredService<mp::DefaultAreaArchetypeRegistration>();
      auto c = sp.GetRequiredService<mp::DefaultCellArchetypeRegistration>();
      auto jobs = sp.GetRequiredService<save::jobs::SavableComponentJobRegistry>();
      return host::MakeHolding<UnreadableAreaSave>(
          host::Keep{saves, manager, world, entities, jobs},
          std::make_unique<save::persistence::ScopeSaveEntityProvider>(*saves, *manager, *world, *entities,
                                                                       w->Id(), a->Id(), c->Id(), jobs.get()),
          unreadable);
    });
  }

 private:
  std::unique_ptr<IScopeEntityProvider> saves_;
  api::AreaId unreadable_;
};

// A join whose scope cannot be made fails part-way: the world must not
// keep the player half-joined (in an area that does not stand), must leave
// nothing of the failed scope, and the disconnect that follows must take
// the player whole.
TEST(HostileScopeShares, AJoinThatCannotBeMadeLeavesNoGhostPlayer) {
  const api::AreaId unreadable("Sunkenhold", true);
  ScopeAttack w(
      {}, [&](host::ServiceCollection& services) { UnreadableAreaSave::Register(services, unreadable); });
  RelayTestClient other, attacker;
  const api::PlayerId po = w.server->Join(other);
  const native::Guid user = native::Guid::NewGuid();
  // The world takes a connect or disconnect from its queue on the loop, after
  // the network server handed it over: the counts are read once it took
  // the other player's.
  ASSERT_TRUE(w.server->WaitOnLoop(
      [&] { return w.state->TryGetPlayerEntry(po) != nullptr && w.state->QueuedWorkCount() == 0; }));
  const int players_before = w.server->OnLoop([&] { return w.state->ConnectedPlayerCount(); });
  const int entities_before = w.server->OnLoop([&] { return w.server->Get<ecs::EntityStore>()->Count(); });
  const api::PlayerId pt = w.server->JoinAs(attacker, user);
  ASSERT_TRUE(w.server->WaitOnLoop(
      [&] { return w.state->TryGetPlayerEntry(pt) != nullptr && w.state->QueuedWorkCount() == 0; }));
  const int entities_joined = w.server->OnLoop([&] { return w.server->Get<ecs::EntityStore>()->Count(); });
  const auto failed = [&] {
    std::size_t n = 0;
    for (const auto& record : w.server->Logs())
      n += record.message_template.find("could not handle a network event") != std::string::npos ? 1 : 0;
    return n;
  };
  attacker.JoinArea(unreadable);
  ASSERT_TRUE(w.server->WaitOnLoop([&] { return w.state->QueuedWorkCount() == 0 && failed() == 1; }))
      << "the join did not fail";
  // Nothing of it stands: the player is in no area, and the area and what
  // its making put in the store are gone.
  EXPECT_TRUE(w.server->OnLoop([&] {
    const auto* entry = w.state->TryGetPlayerEntry(pt);
    return entry != nullptr && !entry->Area && w.state->TryGetAreaEntry(unreadable) == nullptr &&
           w.server->Get<ecs::EntityStore>()->Count() == entities_joined;
  })) << "the failed join left the player half-joined or its scope behind";
  // Dropped for naming another player's id.
  attacker.JoinArea(api::AreaId("Elsewhere", true), po);
  // Gone from the network server, which handed its disconnect to the world
  // under the same lock.
  auto relay = w.server->Get<RelayServer>();
  auto dropped = [&] {
    const auto lock = relay->LockState();
    return !relay->Context().UserByPlayer.contains(pt);
  };
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !dropped() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(dropped()) << "the attacker was not dropped";
  EXPECT_TRUE(w.server->WaitOnLoop(
      [&] { return w.state->QueuedWorkCount() == 0 && w.state->TryGetPlayerEntry(pt) == nullptr; }, 5s))
      << "the player stays in the world";
  EXPECT_TRUE(w.server->WaitOnLoop(
      [&] {
        return w.state->ConnectedPlayerCount() == players_before &&
               w.server->Get<ecs::EntityStore>()->Count() == entities_before;
      },
      5s));
  // Back again, it is a new player: its entry and scope are made anew.
  RelayTestClient again;
  ASSERT_EQ(w.server->JoinAs(again, user), pt);
  const api::AreaId area("Elsewhere", true);
  again.JoinArea(area);
  EXPECT_TRUE(w.server->WaitOnLoop([&] { return w.state->IsInArea(pt, area); }));
  EXPECT_TRUE(w.server->OnLoop([&] {
    const auto* entry = w.state->TryGetPlayerEntry(pt);
    return entry != nullptr && !entry->ScopeEntity.IsNull();
  }));
  w.NewcomerJoins("Carrowen");
}

// A departure looks through what its account made a share per update, not
// all at once: each update queues the release of CellsPerUpdate of its
// cells at most, however many it left (an account's share is a thousand).
TEST(HostileScopeShares, ADepartureQueuesTheReleaseOfItsCellsAShareAPerUpdate) {
  constexpr int kPerUpdate = 8;
  constexpr int kCells = 400;
  ScopeAttack w({{"World:CellsPerUpdate", std::to_string(kPerUpdate)}});
  RelayTestClient attacker;
  const api::PlayerId pt = w.server->Join(attacker);
  ASSERT_TRUE(w.MakeJunk(attacker, pt, kCells));

  // Each update: the releases queued and those run since the last one.
  auto loop = w.server->Get<ServerEcsUpdateLoop>();
  auto& scheduler = loop->StoreBinding()->Scheduler();
  struct Sample {
    std::uint64_t update;
    std::int64_t queued;  // waiting, plus released so far
  };
  std::vector<Sample> samples;
  std::int64_t released = 0;
  bool sampling = true, sampled = false;  // loop thread
  std::function<void()> sample = [&] {
    std::int64_t waiting = 0;
    for (const auto& [table, size] : w.state->Sizes())
      if (table == "releasing cells") waiting = size;
    samples.push_back({loop->UpdateNumber(), waiting + released});
    if (sampling)
      ScheduleForNextUpdate(scheduler, [&](ecs::CommandBuffer&) { sample(); });
    else
      sampled = true;
  };
  const EventToken token = w.server->OnLoop([&] {
    sample();
    return w.state->OnCellDeleted.Add([&](const FullCellId&, const ecs::Entity&) { ++released; });
  });
  attacker.Close();
  ASSERT_TRUE(w.server->WaitOnLoop([&] { return w.state->TryGetPlayerEntry(pt) == nullptr; }, 10s));
  ASSERT_TRUE(w.server->WaitOnLoop([&] { return NoReleaseWaits(*w.state); }, 20s));
  w.server->OnLoop([&] {
    sampling = false;
    w.state->OnCellDeleted.Remove(token);
    return 0;
  });
  ASSERT_TRUE(w.server->WaitOnLoop([&] { return sampled; }));
  EXPECT_EQ(w.Scopes("Junk"), std::make_pair(0, 0));
  EXPECT_EQ(released, kCells);
  std::int64_t worst = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const auto updates = static_cast<std::int64_t>(samples[i].update - samples[i - 1].update);
    const std::int64_t queued = samples[i].queued - samples[i - 1].queued;
    worst = std::max(worst, updates > 0 ? queued / updates : queued);
  }
  EXPECT_LE(worst, kPerUpdate) << "releases queued in one update";
}

// What an attacker made and left is neither written at the stop nor back
// after a restart, also when the stop comes while its releases still wait:
// the world's share lets one go per update, so hundreds are queued then.
TEST(HostileScopeShares, ASaveAndRestartAfterTheAttackerLeftRestoresNothingOfIt) {
  ScopeAttack w({{"World:ScopeChangesPerUpdate", "2"}, {"World:ScopeChangesPerUpdateForAll", "2"}});
  constexpr int kCells = 400;
  {
    RelayTestClient attacker;
    const api::PlayerId pt = w.server->Join(attacker);
    ASSERT_TRUE(w.MakeJunk(attacker, pt, kCells));
    attacker.Close();
    ASSERT_TRUE(w.server->WaitOnLoop([&] { return w.state->TryGetPlayerEntry(pt) == nullptr; }, 10s));
  }
  EXPECT_GT(w.Scopes("Junk").second, kCells / 2) << "the releases ran before the stop";
  // The stop saves at once, whatever is still queued.
  w.Restart();
  const auto files = w.FilesNaming("Junk");
  EXPECT_TRUE(files.empty()) << files.size() << " junk files, the first " << files.front();
  EXPECT_EQ(w.Scopes("Junk"), std::make_pair(0, 0));
  w.NewcomerJoins("Carrowen");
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
