// The composed server running as the executable runs it, with test clients
// over loopback: the world at start, players joining an area and activating
// cells, the interned-string messages, cell-master rotation and hand-on at
// disconnect, and the retention of empty scopes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "composedserver/ComposedServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/game/registration/VantorConfigurationExtensions.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/PlayerApiBindings.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/world/IScopeEntityProvider.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "relayclient/RelayTestClient.hpp"

namespace halvern::relay::server {
namespace {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using namespace std::chrono_literals;
using relay::testing::ClientMessage;
using relay::testing::RelayTestClient;

// The entry point's composition, hosted; `add` registers after it (a later
// registration wins).
class RunningServer : public ::halvern::relay::testing::ComposedServer {
 public:
  // `add` is passed on as the `after` option. Left out, it is an empty function and the
  // composition stays as the executable has it.
  explicit RunningServer(const std::function<void(host::ServiceCollection&)>& add = {})
      : ComposedServer(::halvern::relay::testing::ComposedServerOptions{.after = add}) {}
  // Polls the world on the loop until pred holds (or 5 s pass).
  bool WaitWorld(const std::function<bool(ServerState&)>& pred) {
    // The state is fetched on the calling thread, but pred runs on the loop, so it may read what
    // the loop changes without a lock.
    auto state = Get<ServerState>();
    return WaitOnLoop([&] { return pred(*state); });
  }
};

const AreaId kArea("L_Estmark", true);
const CellId kCell1("1,2", true);
const CellId kCell2("1,3", true);

// Players are compared in order, so {pa, pb} does not match {pb, pa}. A cell that does not exist
// gives false instead of failing, which lets callers poll for it before it is made.
bool Lists(const ServerState& s, const FullCellId& cell, const std::vector<PlayerId>& players) {
  const auto* entry = s.TryGetCellEntry(cell);
  return entry && entry->Players == players;
}

TEST(WorldEndToEnd, TheWorldExistsAtStartAndTheWelcomeFollowsAPlayersOwnEntities) {
  RunningServer server;
  ASSERT_TRUE(server.WaitRunning());
  auto state = server.Get<ServerState>();
  // The metadata is copied out of the loop. A missing and a null world entity both become nullopt,
  // so a single check on the test's thread covers the two.
  const auto world = server.OnLoop([&] {
    auto entity = state->WorldEntity();
    return entity && !entity->IsNull() ? std::optional(entity->GetComponent<mp::MetadataComponent>())
                                       : std::nullopt;
  });
  ASSERT_TRUE(world.has_value());
  EXPECT_EQ(world->Archetype(), server.Get<mp::DefaultWorldArchetypeRegistration>()->Id());
  EXPECT_EQ(world->Owner(), PlayerId::Server);

  // An entity numbered by player 7 (a client's creation, a restored save):
  // player 7's welcome continues after its sequence.
  server.OnLoop([&] {
    const auto archetype = *server.Get<api::Store>()->GetId("MainCharacter");
    // Player 7 is not connected yet. The number 41 comes with the metadata and is not drawn from
    // the server's own sequence.
    return server.Get<mp::INetworkedEntityManager>()
        ->CreateRemoteNetworkedEntity(
            mp::MetadataComponent(mp::NetworkId(41, PlayerId(7)), archetype, PlayerId(7)), std::nullopt)
        .has_value();
  });
  // ExactId asks for number 7 itself; with another number the welcome would say nothing about the
  // entity made above.
  auto client = server.Connect(relay::testing::PlayerIdMode::ExactId, PlayerId(7));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Player(), PlayerId(7));
  // The highest number in use for player 7 is 41, so its next one is 42. Starting lower could give
  // out 41 a second time.
  EXPECT_EQ(client->WaitWelcome()->NextSequence, 42);
  client->Close();
}

TEST(WorldEndToEnd, PlayersJoiningAnAreaAndActivatingCellsMakeTheScopeEntities) {
  RunningServer server;
  ASSERT_TRUE(server.WaitRunning());
  auto a = server.Connect();
  auto b = server.Connect();
  ASSERT_TRUE(a && b);
  // The ids are read from the clients, because the order in which the server numbers them is not
  // assumed.
  const PlayerId pa = a->Player(), pb = b->Player();
  ASSERT_TRUE(server.WaitWorld([&](ServerState& s) { return s.ConnectedPlayers().size() == 2; }));
  a->JoinArea(kArea);
  ASSERT_TRUE(server.WaitWorld([&](ServerState& s) { return s.IsInArea(pa, kArea); }));
  // b joins only after a is seen in the area. That fixes the player order as {pa, pb} and makes a
  // the master checked below.
  b->JoinArea(kArea);
  ASSERT_TRUE(server.WaitWorld([&](ServerState& s) { return s.IsInArea(pb, kArea); }));
  // a activates both cells and b just the second, so kCell1 has one player and kCell2 is shared.
  const CellId both[] = {kCell1, kCell2};
  const CellId one[] = {kCell2};
  a->SetActiveCells(both);
  // b's activation waits until a is listed, for the same reason as with the area: the first player
  // in becomes the cell's master.
  ASSERT_TRUE(server.WaitWorld([&](ServerState& s) { return Lists(s, FullCellId(kArea, kCell2), {pa}); }));
  b->SetActiveCells(one);
  ASSERT_TRUE(server.WaitWorld([&](ServerState& s) {
    return Lists(s, FullCellId(kArea, kCell2), {pa, pb});
  }));

  auto state = server.Get<ServerState>();
  // All entries are read within one call on the loop, so nothing can change them in between. The
  // entry pointers stay inside the lambda.
  server.OnLoop([&] {
    const auto* area = state->TryGetAreaEntry(kArea);
    EXPECT_EQ(area->Players, (std::vector<PlayerId>{pa, pb}));
    const auto& area_scope = area->ScopeEntity.GetComponent<mp::AreaScopeComponent>();
    EXPECT_EQ(area_scope.Area(), kArea);
    EXPECT_EQ(area_scope.Master(), pa);
    // Despite the component's name, Enabled set to true goes with a scope that stays when empty,
    // as the retention test below shows. A scope made by a client's join starts with it off.
    EXPECT_FALSE(area->ScopeEntity.GetComponent<mp::EmptyScopeDeletionComponent>().Enabled());
    EXPECT_EQ(area->NetworkId, area->ScopeEntity.GetComponent<mp::MetadataComponent>().NetId());
    EXPECT_EQ(area->ScopeEntity.GetComponent<mp::MetadataComponent>().Archetype(),
              server.Get<mp::DefaultAreaArchetypeRegistration>()->Id());
    for (const CellId& c : both) {
      const auto* cell = state->TryGetCellEntry(FullCellId(kArea, c));
      EXPECT_EQ(cell->ScopeEntity.GetComponent<mp::CellScopeComponent>().Cell(), FullCellId(kArea, c));
      // Holds for kCell2 as well, where b is also active: a later arrival does not take over the
      // master.
      EXPECT_EQ(cell->ScopeEntity.GetComponent<mp::CellScopeComponent>().Master(), pa);
      EXPECT_EQ(cell->ScopeEntity.GetComponent<mp::InParentAreaScopeComponent>().Area, area->ScopeEntity);
      EXPECT_EQ(cell->ScopeEntity.GetComponent<mp::MetadataComponent>().Archetype(),
                server.Get<mp::DefaultCellArchetypeRegistration>()->Id());
    }
    // Read from the player's side, b has only the cell it activated itself, although it is in the
    // same area as kCell1.
    EXPECT_EQ(state->ActiveCellsOf(pb), std::vector<FullCellId>{FullCellId(kArea, kCell2)});
    const auto* player = state->TryGetPlayerEntry(pb);
    EXPECT_EQ(player->Area, kArea);
    EXPECT_EQ(player->ScopeEntity.GetComponent<mp::PlayerScopeComponent>().Player(), pb);
    return true;
  });
  a->Close();
  b->Close();
}

// The message as the index writes it: code 12, first id, count, the strings
// (UTF-8: length, form byte 0, bytes).
std::vector<std::uint8_t> Interned(std::uint8_t first, const std::vector<std::string>& strings) {
  // Interned(1, {"beta"}) gives 12, 1, 1, then 4, 0 and the four letters. The first id, the count
  // and each length take one byte here, so the helper suits only small values and short strings.
  std::vector<std::uint8_t> out{12, first, static_cast<std::uint8_t>(strings.size())};
  for (const auto& s : strings) {
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.push_back(0);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

TEST(WorldEndToEnd, ANewcomerGetsTheWholeStringTableAndTheOthersOnlyTheNewStrings) {
  RunningServer server;
  ASSERT_TRUE(server.WaitRunning());
  auto state = server.Get<ServerState>();
  // Interns the text on the loop and returns its id. The id starts at -1, so a call that yields
  // none cannot be mistaken for id 0.
  auto intern = [&](const char* text) {
    return server.OnLoop([&] {
      std::int32_t id = -1;
      server.Get<ServerEcsUpdateLoop>()->StoreBinding()->InternedStrings().TryGetIdForWrite(
          native::NativeString256(text, false), id);
      return id;
    });
  };
  // The ids 0 and 1 and the exact bytes below hold only if nothing was interned before.
  ASSERT_EQ(server.OnLoop(
                [&] { return server.Get<ServerEcsUpdateLoop>()->StoreBinding()->InternedStrings().Count(); }),
            0);
  auto a = server.Connect();
  ASSERT_NE(a, nullptr);
  auto whole_a = a->WaitMessage(RelayMessageCode::EcsInternedStrings);
  ASSERT_TRUE(whole_a.has_value());
  // An empty table is still sent to a newcomer, as just the code, first id 0 and count 0.
  EXPECT_EQ(whole_a->Bytes, Interned(0, {}));

  EXPECT_EQ(intern("alpha"), 0);
  server.OnLoop([&] {
    state->FlushInternedStrings();
    state->FlushInternedStrings();  // nothing new: nothing sent
    return true;
  });
  auto flushed = a->WaitMessage(RelayMessageCode::EcsInternedStrings);
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(flushed->Bytes, Interned(0, {"alpha"}));
  // Interned but deliberately not flushed here, so that b's arrival finds a string that a has not
  // been sent yet.
  EXPECT_EQ(intern("beta"), 1);

  auto b = server.Connect();
  ASSERT_NE(b, nullptr);
  auto whole_b = b->WaitMessage(RelayMessageCode::EcsInternedStrings);
  ASSERT_TRUE(whole_b.has_value());
  // The newcomer's table starts at id 0 and already includes "beta".
  EXPECT_EQ(whole_b->Bytes, Interned(0, {"alpha", "beta"}));
  auto news = a->WaitMessage(RelayMessageCode::EcsInternedStrings);
  ASSERT_TRUE(news.has_value());
  // a knows id 0 already, so it gets a message that starts at 1 with one string. Had the second
  // flush above sent something, that message would have been read here instead.
  EXPECT_EQ(news->Bytes, Interned(1, {"beta"}));
  // Each message continues from the ids of the one before, so a lost or reordered message would
  // leave the receiver's table wrong.
  EXPECT_EQ(news->Method, DeliveryMethod::ReliableOrdered);
  // Nothing else: the newcomer was not yet listed when the others got theirs.
  EXPECT_TRUE(b->NoMessage(static_cast<std::uint16_t>(RelayMessageCode::EcsInternedStrings)));
  EXPECT_TRUE(a->NoMessage(static_cast<std::uint16_t>(RelayMessageCode::EcsInternedStrings)));
  a->Close();
  b->Close();
}

// Two players with one cell active, the first its master.
struct SharedCell {
  // A fatal gtest assertion cannot be used in a constructor, so each failed step returns early and
  // leaves ready false. Tests must assert ready before they use anything else here.
  explicit SharedCell(RunningServer& s) : server(s) {
    a = server.Connect();
    b = server.Connect();
    if (!a || !b) return;
    pa = a->Player();
    pb = b->Player();
    const CellId cells[] = {kCell1};
    a->JoinArea(kArea);
    if (!server.WaitWorld([&](ServerState& st) { return st.IsInArea(pa, kArea); })) return;
    // a is listed alone before b joins, which makes a the cell's master and the player order {pa,
    // pb}.
    a->SetActiveCells(cells);
    if (!server.WaitWorld([&](ServerState& st) { return Lists(st, cell, {pa}); })) return;
    b->JoinArea(kArea);
    if (!server.WaitWorld([&](ServerState& st) { return st.IsInArea(pb, kArea); })) return;
    b->SetActiveCells(cells);
    ready = server.WaitWorld([&](ServerState& st) { return Lists(st, cell, {pa, pb}); });
  }
  // Reads the master on the loop and returns a copy. The entry is used without a null check, so
  // the cell must exist, which holds while one of the two players has it active.
  PlayerId CellMaster() {
    auto state = server.Get<ServerState>();
    return server.OnLoop([&] {
      return state->TryGetCellEntry(cell)->ScopeEntity.GetComponent<mp::CellScopeComponent>().Master();
    });
  }
  // The same for the area, which must likewise still exist.
  PlayerId AreaMaster() {
    auto state = server.Get<ServerState>();
    return server.OnLoop([&] {
      return state->TryGetAreaEntry(kArea)->ScopeEntity.GetComponent<mp::AreaScopeComponent>().Master();
    });
  }

  // Held by reference: the server has to be declared before this struct so that it outlives the
  // clients.
  RunningServer& server;
  const FullCellId cell{kArea, kCell1};
  std::unique_ptr<RelayTestClient> a, b;
  PlayerId pa, pb;
  bool ready = false;
};

TEST(WorldEndToEnd, ARotationRequestMovesTheCellMasterAndAnnouncesIt) {
  RunningServer server;
  ASSERT_TRUE(server.WaitRunning());
  SharedCell shared(server);
  ASSERT_TRUE(shared.ready);
  EXPECT_EQ(shared.CellMaster(), shared.pa);
  auto state = server.Get<ServerState>();
  // The handler below runs on the server's side while the test reads the list from its own thread,
  // so both take the lock.
  std::mutex mutex;
  std::vector<std::pair<FullCellId, PlayerId>> announced;
  state->OnCellMasterChanged.Add([&](const FullCellId& c, PlayerId p) {
    std::lock_guard lock(mutex);
    announced.emplace_back(c, p);
  });
  // Opened after the set-up, so only lines from the rotation onward are counted.
  logging::ScopedLogCapture capture(logging::LogLevel::Information);

  // The mods' binding, from a thread that is not the loop's.
  server.Get<PlayerApiBindings>()->RotateCellMasters(shared.pb);

  // The call above only hands the request over; the change happens on the loop, so the test polls
  // for it.
  ASSERT_TRUE(server.WaitWorld([&](ServerState& s) {
    return s.TryGetCellEntry(shared.cell)->ScopeEntity.GetComponent<mp::CellScopeComponent>().Master() ==
           shared.pb;
  }));
  {
    std::lock_guard lock(mutex);
    // The whole list is compared: a repeated announcement would fail as surely as a missing one.
    EXPECT_EQ(announced, (std::vector<std::pair<FullCellId, PlayerId>>{{shared.cell, shared.pb}}));
  }
  int lines = 0;
  // The template is compared instead of the rendered message, so the check does not depend on how
  // cell and player ids are printed.
  for (const auto& r : capture.Records())
    if (r.message_template ==
        "Rotating master of cell {CellId}: {OldMaster} -> {NewMaster} (requested by {Requester})")
      ++lines;
  EXPECT_EQ(lines, 1);
  // Areas are not rotated.
  EXPECT_EQ(shared.AreaMaster(), shared.pa);
}

TEST(WorldEndToEnd, ADisconnectTakesThePlayerOutOfItsCellsAndTheMasterMovesOn) {
  RunningServer server;
  ASSERT_TRUE(server.WaitRunning());
  SharedCell shared(server);
  ASSERT_TRUE(shared.ready);
  // If b were the master already, a's departure would prove nothing about the hand-on.
  ASSERT_EQ(shared.CellMaster(), shared.pa);

  shared.a->Close();

  // Closing happens on the client's side; the missing player entry is the sign that the server has
  // dealt with it.
  ASSERT_TRUE(server.WaitWorld([&](ServerState& s) { return s.TryGetPlayerEntry(shared.pa) == nullptr; }));
  auto state = server.Get<ServerState>();
  server.OnLoop([&] {
    EXPECT_EQ(state->TryGetCellEntry(shared.cell)->Players, std::vector<PlayerId>{shared.pb});
    EXPECT_EQ(state->TryGetAreaEntry(kArea)->Players, std::vector<PlayerId>{shared.pb});
    EXPECT_EQ(state->ConnectedPlayers(), std::vector<PlayerId>{shared.pb});
    return true;
  });
  // b is the only player left and takes over both roles. Unlike a rotation request, a disconnect
  // moves the area's master too.
  EXPECT_EQ(shared.CellMaster(), shared.pb);
  EXPECT_EQ(shared.AreaMaster(), shared.pb);
}

// What stays of an area and its cell when the last player leaves: a scope a
// client made goes once empty unless kept, retained or not (it holds nothing).
TEST(WorldEndToEnd, EmptyScopesStayOnlyWhenRetainedOrKeptWhenEmpty) {
  // The first three values set up the case and the last two are the expected outcome.
  struct Row {
    bool retain;
    bool keep_area;
    bool keep_cell;
    bool area_stays;
    bool cell_stays;
  };
  // In these rows the area stays exactly when keep_area is set, and the cell only when both keep
  // flags are. Retention changes nothing: {false, true, false} and {true, true, false} both keep
  // the area and drop the cell.
  const Row rows[] = {
      {false, false, false, false, false}, {false, true, false, true, false},
      {false, false, true, false, false},  // the cell goes with its area
      {false, true, true, true, true},     {true, false, false, false, false},
      {true, true, false, true, false},    {true, true, true, true, true},
  };
  for (const Row& row : rows) {
    // Names the row in each failure message, since all rows run through the same lines.
    SCOPED_TRACE(::testing::Message() << "retain " << row.retain << ", keep area " << row.keep_area
                                      << ", keep cell " << row.keep_cell);
    // Each row gets a new server, because retention is set at composition and a scope kept by one
    // row must not reach the next.
    RunningServer server([&](host::ServiceCollection& s) {
      s.AddInstance(std::make_shared<ScopeRetentionOptions>(ScopeRetentionOptions{row.retain}));
    });
    ASSERT_TRUE(server.WaitRunning());
    auto client = server.Connect();
    ASSERT_NE(client, nullptr);
    const PlayerId p = client->Player();
    const FullCellId cell(kArea, kCell1);
    const CellId cells[] = {kCell1};
    client->JoinArea(kArea);
    ASSERT_TRUE(server.WaitWorld([&](ServerState& s) { return s.IsInArea(p, kArea); }));
    client->SetActiveCells(cells);
    ASSERT_TRUE(server.WaitWorld([&](ServerState& s) { return Lists(s, cell, {p}); }));
    auto state = server.Get<ServerState>();
    // The flags are set while the player is still inside, so they are in place before the scopes
    // become empty. The entity handles are returned because the entries may be gone by the time of
    // the checks.
    auto entities = server.OnLoop([&] {
      auto keep = [](const ecs::Entity& e, bool on) {
        // Works on a copy, which has no effect on the entity until AddComponent puts it back.
        auto value = e.GetComponent<mp::EmptyScopeDeletionComponent>();
        value.SetEnabled(on);
        e.AddComponent(value);
      };
      const ecs::Entity area = state->TryGetAreaEntry(kArea)->ScopeEntity;
      const ecs::Entity c = state->TryGetCellEntry(cell)->ScopeEntity;
      keep(area, row.keep_area);
      keep(c, row.keep_cell);
      return std::make_pair(area, c);
    });

    // Leaves the area without disconnecting, so the player's entry still exists and the next line
    // can read its area.
    client->LeaveArea();
    ASSERT_TRUE(server.WaitWorld([&](ServerState& s) { return !s.TryGetPlayerEntry(p)->Area.has_value(); }));
    // A release runs in a later update.
    EXPECT_TRUE(server.WaitWorld([&](ServerState& s) {
      return (s.TryGetAreaEntry(kArea) != nullptr) == row.area_stays &&
             (s.TryGetCellEntry(cell) != nullptr) == row.cell_stays;
    }));

    server.OnLoop([&] {
      // Checked one by one after the combined wait, so that a failure tells which of the two
      // scopes went wrong.
      EXPECT_EQ(state->TryGetAreaEntry(kArea) != nullptr, row.area_stays);
      EXPECT_EQ(state->TryGetCellEntry(cell) != nullptr, row.cell_stays);
      // The handle was taken before the player left, so this also shows that a kept scope is still
      // the same entity and that a dropped one does not outlive its entry.
      EXPECT_EQ(entities.first.IsAlive(), row.area_stays);
      EXPECT_EQ(entities.second.IsAlive(), row.cell_stays);
      if (row.cell_stays) {
        // A kept cell remains without its former player.
        EXPECT_TRUE(state->TryGetCellEntry(cell)->Players.empty());
      }
      return true;
    });
    client->Close();
  }
}

// Scopes without saves, but restoring area "Broken" fails part-way: its
// scope entity and an entity in it are made, then the restore throws.
class FailingRestoreProvider final : public IScopeEntityProvider {
 public:
  // Keeps a plain reference to the manager and takes no share in its ownership, so the manager
  // must outlive the provider.
  FailingRestoreProvider(mp::INetworkedEntityManager& manager, api::ArchetypeId area, api::ArchetypeId item)
      : manager_(manager), area_(area), item_(item) {}
  std::optional<ecs::Entity> GetWorld() override { return std::nullopt; }
  std::optional<ecs::Entity> GetArea(const api::AreaId& area) override {
    // Other areas report no save and are created as new, which is what lets the later join of
    // kArea succeed.
    if (area.Name().ToManaged() != "Broken") return std::nullopt;
    const ecs::Entity scope =
        manager_.CreateNetworkedEntity(area_, {}, std::nullopt, PlayerId::Server).entity;
    // The item is placed in the scope just made, so a failed restore leaves two entities to
    // remove, not one.
    manager_.CreateNetworkedEntity(item_, {}, scope, PlayerId::Server);
    // Thrown once both entities exist. Neither is returned, so the caller gets no handle to them
    // and has to find what to remove by other means.
    throw InvalidOperationException("The save of Broken could not be restored.");
  }
  std::optional<ecs::Entity> GetCell(const api::FullCellId&) override { return std::nullopt; }
  // Nothing is listed, so start-up does not touch "Broken"; the provider is first asked for it
  // when the client joins.
  std::vector<api::AreaId> SavedAreas() override { return {}; }
  std::vector<api::FullCellId> SavedCells() override { return {}; }

 private:
  mp::INetworkedEntityManager& manager_;
  api::ArchetypeId area_, item_;
};

TEST(WorldEndToEnd, AJoinWhoseAreaFailsPartWayLeavesTheWorldAsItWas) {
  RunningServer server([](host::ServiceCollection& services) {
    // Registered as a factory because the manager and the archetype ids come from the composed
    // services and cannot be passed in at this point.
    services.AddSingleton<IScopeEntityProvider>([](host::ServiceProvider& sp) {
      auto manager = sp.GetRequiredService<mp::INetworkedEntityManager>();
      auto area = sp.GetRequiredService<mp::DefaultAreaArchetypeRegistration>();
      auto store = sp.GetRequiredService<api::Store>();
      return std::make_shared<FailingRestoreProvider>(*manager, area->Id(), *store->GetId("DroppedItem"));
    });
  });
  ASSERT_TRUE(server.WaitRunning());
  auto client = server.Connect();
  ASSERT_NE(client, nullptr);
  const PlayerId p = client->Player();
  // Waits for the player's entry so that whatever the connection itself creates for the player is
  // already in the count below.
  ASSERT_TRUE(server.WaitWorld([&](ServerState& s) { return s.TryGetPlayerEntry(p) != nullptr; }));
  auto state = server.Get<ServerState>();
  auto store = server.Get<api::Store>();
  // The baseline for the last check. If the failed restore left its scope and item behind, the
  // later count would be before + 3: those two and the scope of kArea.
  const int before = server.OnLoop([&] { return store->EntityStore().Count(); });

  const api::AreaId broken("Broken", true);
  // Both joins are sent without a wait in between, so reaching kArea also shows that the failed
  // one did not stop the handling of later messages.
  client->JoinArea(broken);
  client->JoinArea(kArea);  // handled after the failed join
  ASSERT_TRUE(server.WaitWorld([&](ServerState& s) { return s.IsInArea(p, kArea); }));
  server.OnLoop([&] {
    // The entry and the list of ids are checked separately, since a join broken off half-way could
    // leave a trace in just one of them.
    EXPECT_EQ(state->TryGetAreaEntry(broken), nullptr);
    EXPECT_EQ(std::count(state->AreaIds().begin(), state->AreaIds().end(), broken), 0);
    // What the failed restore made is gone; only the good area's scope was added.
    EXPECT_EQ(store->EntityStore().Count(), before + 1);
    return true;
  });
  client->Close();
  // The player can still disconnect in the normal way after the failed join.
  EXPECT_TRUE(server.WaitWorld([&](ServerState& s) { return s.TryGetPlayerEntry(p) == nullptr; }));
}

}  // namespace
}  // namespace halvern::relay::server
