// Saves in the composed server, end to end with test clients: the hosted
// order of the save services; a player's entities saved on disconnect and
// restored on reconnect; the world saved by autosave and at the host's stop
// and restored by the next server on the same folder; a deleted cell whose
// partition is empty does not come back; a connected player without a table
// entry does not stop the others' saves; a returning player's incomplete
// entities are left out of its disconnect save, the rest saved; the slots
// of cells the next start released go after its stop's world save, a
// flush a folder for all; a stop while the start puts the world in place
// saves that world once it is ready, the released cells' slots going with
// it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "TempSaveRoot.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/app/ShippedModules.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/game/server/VantorStartupServices.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"
#include "halvern/save/AsyncSaveManager.hpp"
#include "halvern/save/FileSaveStore.hpp"
#include "halvern/save/SaveOptions.hpp"
#include "halvern/save/SaveSlot.hpp"
#include "halvern/save/persistence/PersistedComponentsInitializer.hpp"
#include "halvern/save/persistence/SaveSynchronizer.hpp"
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/RelayServerBackgroundService.hpp"
#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "halvern/server/world/WorldBootstrap.hpp"
#include "kelpie/ecs/Ecs.hpp"
#include "replication/ReplicationServer.hpp"

namespace halvern::relay::server::vantor::test {
namespace {

namespace fs = std::filesystem;
namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using namespace relay::common::vantor::ecs::components;
using save::SaveSlot;
using save::persistence::SaveSynchronizer;
using testing::RelayTestClient;

// The shipped composition on a save folder that outlives it, so that the
// next server restores what this one saved.
struct SavingServer {
  explicit SavingServer(const fs::path& root, std::vector<std::pair<std::string, std::string>> more = {},
                        std::function<void(host::ServiceCollection&)> after = {}) {
    more.emplace_back("Save:RootPath", root.string());
    server.emplace(testing::ComposedServerOptions{.settings = std::move(more), .after = std::move(after)});
  }
  std::optional<testing::ComposedServer> server;
  testing::ComposedServer* operator->() { return &*server; }
  // The host's stop, as a termination signal stops it.
  void Stop() { server.reset(); }

  ServerState& State() { return *server->Get<ServerState>(); }
  // Connects as `user` and waits for the welcome.
  api::PlayerId Join(RelayTestClient& client, const native::Guid& user) {
    auto tickets = server->Get<ConnectionTicketStore>();
    tickets->Release(user);  // a reconnect within the session's window
    ConnectionTicket ticket;
    EXPECT_TRUE(tickets->TryAdmit(user, ticket));
    client.Connect(server->Port(), ticket);
    return client.RequireWelcome().Player;
  }
  // The player's main character, once the loop has it.
  std::optional<ecs::Entity> MainCharacter(api::PlayerId player) {
    std::optional<ecs::Entity> found;
    server->WaitOnLoop([&] {
      ecs::ArchetypeQuery<mp::MetadataComponent, MainCharacterComponent> q(*server->Get<ecs::EntityStore>());
      q.ForEachEntity([&](mp::MetadataComponent& m, MainCharacterComponent&, ecs::Entity e) {
        if (m.Owner() == player) found = e;
      });
      return found.has_value();
    });
    return found;
  }
  int MainCharactersOf(api::PlayerId player) {
    return server->OnLoop([&] {
      int n = 0;
      ecs::ArchetypeQuery<mp::MetadataComponent, MainCharacterComponent> q(*server->Get<ecs::EntityStore>());
      q.ForEachEntity([&](mp::MetadataComponent& m, MainCharacterComponent&, ecs::Entity) {
        n += m.Owner() == player ? 1 : 0;
      });
      return n;
    });
  }
  // A client's delta of one component of an entity it owns.
  template <class T>
  void SendDelta(RelayTestClient& client, api::PlayerId player, const ecs::Entity& entity, const T& value) {
    const auto ids = server->OnLoop([&] {
      const std::uint32_t seen = server->Get<ServerNetworkedStateSynchronizer>()->Observed().Newest(player);
      const auto id = static_cast<std::uint8_t>(
          server->Get<mp::NetworkedComponentRegistry>()->GetNetworkedComponentId<T>().Value);
      return std::make_tuple(seen, id, entity.GetComponent<mp::MetadataComponent>().NetId());
    });
    transport::NetDataWriter w(true, 64);
    mp::DeltaMessageHeader{std::get<0>(ids), mp::NetworkedComponentId(std::get<1>(ids))}.Write(w);
    std::get<2>(ids).Serialize(w);
    value.WriteDelta(w);
    client.Send(w);
  }
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

fs::path FileOf(const fs::path& root, const SaveSlot& slot) { return root / slot.ToString(); }

// A copy of a folder the save writer is working in: a temporary file renamed
// away meanwhile is not copied.
void CopyWhileWritten(const fs::path& from, const fs::path& to) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(from))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), from));
  for (const auto& file : files) {
    fs::create_directories((to / file).parent_path());
    std::error_code ec;
    fs::copy_file(from / file, to / file, fs::copy_options::overwrite_existing, ec);
  }
}

int Lines(const logging::ScopedLogCapture& capture, logging::LogLevel level, const std::string& text) {
  int n = 0;
  for (const auto& r : capture.Records()) n += r.level == level && r.message.find(text) != std::string::npos;
  return n;
}

TEST(SavesEndToEnd, SaveServicesStartAfterTheConnectionValidatorAndBeforeTheGamesStartupServices) {
  host::ServiceCollection services;
  host::ConfigurationBuilder builder;
  builder.Add(std::make_unique<host::MemoryConfigurationSource>(
      std::vector<std::pair<std::string, std::string>>{{"Server:Port", "7777"}}));
  ComposeServices(services, builder.Build(), app::ShippedModules());
  std::vector<std::type_index> order;
  for (const auto& r : services.Registrations())
    if (r.service == typeid(host::IHostedService)) order.push_back(r.implementation);
  auto at = [&](const std::type_info& type) {
    return std::find(order.begin(), order.end(), std::type_index(type)) - order.begin();
  };
  const std::type_info* expected[] = {&typeid(WorldBootstrap),
                                      &typeid(save::AsyncSaveManager),
                                      &typeid(save::persistence::PersistedComponentsInitializer),
                                      &typeid(SaveSynchronizer),
                                      &typeid(VantorMainCharacterInitializer),
                                      &typeid(VantorLoadedNpcSweep)};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    ASSERT_LT(at(*expected[i]), static_cast<long>(order.size())) << expected[i]->name();
    if (i > 0) {
      EXPECT_LT(at(*expected[i - 1]), at(*expected[i])) << expected[i]->name();
    }
  }
  // Each once, and the loop last.
  for (const auto* type : expected) EXPECT_EQ(std::count(order.begin(), order.end(), *type), 1);
  EXPECT_EQ(order.back(), std::type_index(typeid(RelayServerBackgroundService)));
}

TEST(SavesEndToEnd, PlayerIsSavedOnDisconnectAndRestoredOnReconnect) {
  halvern::testsupport::TempSaveRoot root;
  SavingServer s(root.Path(), {{"Save:AutosaveInterval", "00:00:00"}});
  const native::Guid user = native::Guid::NewGuid();
  RelayTestClient a;
  const api::PlayerId pa = s.Join(a, user);
  auto main = s.MainCharacter(pa);
  ASSERT_TRUE(main);
  TransformComponent moved;
  moved.SetPosition({12.0f, -4.0f, 7.5f});
  s.SendDelta(a, pa, *main, moved);
  mp::PlayerSaveStatusComponent complete;
  complete.SetIsComplete(true);
  s.SendDelta(a, pa, *main, complete);
  ASSERT_TRUE(
      s->WaitOnLoop([&] { return main->GetComponent<mp::PlayerSaveStatusComponent>().IsComplete(); }));
  EXPECT_NEAR(s->OnLoop([&] { return main->GetComponent<TransformComponent>().Position().X; }), 12.0f, 0.05f);

  a.Close();
  // Saved, then its entities in the server scope deleted.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(FileOf(root.Path(), SaveSlot::ForPlayer(user))); }));
  ASSERT_TRUE(s->WaitOnLoop([&] { return s.State().TryGetPlayerEntry(pa) == nullptr; }));
  EXPECT_EQ(s.MainCharactersOf(pa), 0);

  RelayTestClient again;
  const api::PlayerId back = s.Join(again, user);
  auto restored = s.MainCharacter(back);
  ASSERT_TRUE(restored);
  struct Seen {
    float x = 0;
    std::uint8_t source = 0;
  };
  const Seen seen = s->OnLoop([&] {
    return Seen{restored->GetComponent<TransformComponent>().Position().X,
                restored->GetComponent<mp::PlayerSaveStateComponent>().Source()};
  });
  EXPECT_NEAR(seen.x, 12.0f, 0.05f);
  EXPECT_EQ(seen.source, 1);  // from the save, not from the templates
  EXPECT_EQ(s.MainCharactersOf(back), 1);
  again.Close();
}

// The world's game day and a cell's respawn hour, set on the loop.
struct WorldMarks {
  std::uint32_t day = 0;
  bool discovered = false;  // the cell's respawn hour is the one set
  bool has_area = false, has_cell = false;
};
// Wide, as the slot names decode: the ids a restart restores are UTF-16.
const api::AreaId kArea{"Estmark", true};
const api::CellId kCell{"3,4", true};

WorldMarks ReadMarks(SavingServer& s) {
  // The world is put in place once the network server has started.
  EXPECT_TRUE(s->WaitOnLoop([&] { return s.State().WorldEntity().has_value(); }));
  return s->OnLoop([&] {
    WorldMarks m;
    auto& state = s.State();
    if (auto world = state.WorldEntity()) m.day = world->GetComponent<TimeComponent>().GameDay();
    m.has_area = state.TryGetAreaEntry(kArea) != nullptr;
    if (const auto* cell = state.TryGetCellEntry({kArea, kCell})) {
      m.has_cell = true;
      m.discovered = cell->ScopeEntity.GetComponent<CellSeedingComponent>().RespawnedAtGameHours() == 12.5f;
    }
    return m;
  });
}

// A player makes the area and the cell; the server marks the world and the cell.
void MakeAndMarkWorld(SavingServer& s, RelayTestClient& client, std::uint32_t day) {
  const api::PlayerId p = s.Join(client, native::Guid::NewGuid());
  client.JoinArea(kArea);
  const api::CellId cells[] = {kCell};
  ASSERT_TRUE(s->WaitOnLoop([&] { return s.State().IsInArea(p, kArea); }));
  client.SetActiveCells(cells);
  ASSERT_TRUE(s->WaitOnLoop([&] { return s.State().HasCellActive(p, {kArea, kCell}); }));
  s->OnLoop([&] {
    s.State().WorldEntity()->GetComponent<TimeComponent>().SetGameDay(day);
    s.State()
        .TryGetCellEntry({kArea, kCell})
        ->ScopeEntity.GetComponent<CellSeedingComponent>()
        .SetRespawnedAtGameHours(12.5f);
    return 0;
  });
}

TEST(SavesEndToEnd, WorldSavedAtTheHostsStopIsRestoredOnRestart) {
  halvern::testsupport::TempSaveRoot root;
  {
    SavingServer s(root.Path(), {{"Save:AutosaveInterval", "00:00:00"}});
    RelayTestClient client;
    MakeAndMarkWorld(s, client, 41);
    // Only the world-ready save so far: the global slot alone.
    EXPECT_FALSE(fs::exists(FileOf(root.Path(), SaveSlot::ForCell({kArea, kCell}))));
    s.Stop();
  }
  EXPECT_TRUE(fs::exists(FileOf(root.Path(), SaveSlot::ForCell({kArea, kCell}))));
  SavingServer again(root.Path());
  const WorldMarks m = ReadMarks(again);
  EXPECT_EQ(m.day, 41u);
  EXPECT_TRUE(m.has_area);
  EXPECT_TRUE(m.has_cell);
  EXPECT_TRUE(m.discovered);
}

TEST(SavesEndToEnd, WorldSavedByAutosaveIsRestoredOnRestart) {
  halvern::testsupport::TempSaveRoot root, copy;
  {
    SavingServer s(root.Path(), {{"Save:AutosaveInterval", "00:00:00.2"}});
    RelayTestClient client;
    MakeAndMarkWorld(s, client, 77);
    // The cell's slot is written only by a world save: here the autosave.
    const fs::path cell = FileOf(root.Path(), SaveSlot::ForCell({kArea, kCell}));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(cell); }));
    // That save may have begun before the marks were set: wait for two more
    // commits of the global slot, the second begun after the first. The
    // slot's file is missing until that save renamed it into place, and for
    // the moment of each commit's rotation to its backup.
    const fs::path global = FileOf(root.Path(), SaveSlot::Global());
    std::error_code missing;
    auto written = fs::last_write_time(global, missing);
    if (missing) written = fs::file_time_type::min();
    for (int commits = 0; commits < 2; ++commits) {
      ASSERT_TRUE(WaitFor([&] {
        std::error_code ec;
        const auto now = fs::last_write_time(global, ec);
        if (ec || now == written) return false;
        written = now;
        return true;
      }));
    }
    // What is on disk while the server runs (as after a crash): its journal,
    // if caught in the middle of a save, is finished by the next start.
    CopyWhileWritten(root.Path(), copy.Path());
  }
  SavingServer again(copy.Path(), {{"Save:AutosaveInterval", "00:00:00"}});
  const WorldMarks m = ReadMarks(again);
  EXPECT_EQ(m.day, 77u);
  EXPECT_TRUE(m.has_cell);
  EXPECT_TRUE(m.discovered);
}

TEST(SavesEndToEnd, DeletedCellWhosePartitionIsEmptyDoesNotComeBack) {
  halvern::testsupport::TempSaveRoot root;
  const SaveSlot slot = SaveSlot::ForCell({kArea, kCell});
  {
    SavingServer s(root.Path(), {{"Save:AutosaveInterval", "00:00:00"}});
    RelayTestClient client;
    MakeAndMarkWorld(s, client, 5);
    s.Stop();
  }
  ASSERT_TRUE(fs::exists(FileOf(root.Path(), slot)));
  {
    // The game keeps every cell, so the test raises the deletion itself,
    // after its scope stopped being savable (as in a world whose scopes are
    // not saved): its partition is empty.
    SavingServer s(root.Path(), {{"Save:AutosaveInterval", "00:00:00"}});
    RelayTestClient client;
    const api::PlayerId p = s.Join(client, native::Guid::NewGuid());
    client.JoinArea(kArea);
    ASSERT_TRUE(s->WaitOnLoop([&] { return s.State().IsInArea(p, kArea); }));
    const api::CellId cells[] = {kCell};
    client.SetActiveCells(cells);
    ASSERT_TRUE(s->WaitOnLoop([&] { return s.State().HasCellActive(p, {kArea, kCell}); }));
    auto sync = s->Get<SaveSynchronizer>();
    s->OnLoop([&] {
      // A save of the slot still queued when the cell goes.
      sync->SavePartition("test", save::SavePartition::ForCell({kArea, kCell}));
      const ecs::Entity scope = s.State().TryGetCellEntry({kArea, kCell})->ScopeEntity;
      s->Get<ecs::EntityStore>()->RemoveComponent<api::saves::SaveLayerComponent>(scope.Id());
      sync->OnCellDeleted({kArea, kCell});
      return 0;
    });
    s.Stop();
  }
  EXPECT_FALSE(fs::exists(FileOf(root.Path(), slot)));
  EXPECT_FALSE(fs::exists(fs::path(FileOf(root.Path(), slot).string() + ".bak")));
  SavingServer again(root.Path());
  const WorldMarks m = ReadMarks(again);
  // Its area, restored holding nothing now, goes again too.
  EXPECT_FALSE(m.has_area);
  EXPECT_FALSE(m.has_cell);
}

// The save files the server's store opens, recorded from its construction on.
struct OpenedFiles {
  std::mutex mutex;
  std::vector<std::string> paths;
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(paths, {});
  }
  std::function<void(host::ServiceCollection&)> Composition(const fs::path& root) {
    return [this, root](host::ServiceCollection& services) {
      services.AddSingleton<save::ISaveStore>([this, root](host::ServiceProvider& sp) {
        auto store = std::make_shared<save::FileSaveStore>(*sp.GetRequiredService<save::SaveOptions>());
        store->SetStepHookForTesting([this, root](std::string_view step, const fs::path& path) {
          if (step != "read") return;
          std::lock_guard lock(mutex);
          paths.push_back(path.lexically_relative(root).generic_string());
        });
        return store;
      });
    };
  }
};

TEST(SavesEndToEnd, ASavedScopeIsStillRestoredAndANeverSavedOneOpensNoFile) {
  halvern::testsupport::TempSaveRoot root;
  {
    SavingServer s(root.Path(), {{"Save:AutosaveInterval", "00:00:00"}});
    RelayTestClient client;
    MakeAndMarkWorld(s, client, 9);
    s.Stop();
  }
  OpenedFiles opened;
  SavingServer s(root.Path(), {{"Save:AutosaveInterval", "00:00:00"}}, opened.Composition(root.Path()));
  const WorldMarks m = ReadMarks(s);
  EXPECT_EQ(m.day, 9u);
  EXPECT_TRUE(m.has_cell);
  EXPECT_TRUE(m.discovered);
  const std::vector<std::string> at_start = opened.Take();
  EXPECT_NE(std::find(at_start.begin(), at_start.end(), SaveSlot::ForCell({kArea, kCell}).ToString()),
            at_start.end());

  // A new player in a new area and cell: none of them was ever saved.
  RelayTestClient client;
  const api::PlayerId p = s.Join(client, native::Guid::NewGuid());
  const api::AreaId area{"Nordal", true};
  const api::CellId cells[] = {api::CellId{"0,0", true}};
  client.JoinArea(area);
  ASSERT_TRUE(s->WaitOnLoop([&] { return s.State().IsInArea(p, area); }));
  client.SetActiveCells(cells);
  ASSERT_TRUE(s->WaitOnLoop([&] { return s.State().HasCellActive(p, {area, cells[0]}); }));
  EXPECT_EQ(opened.Take(), std::vector<std::string>{});
}

TEST(SavesEndToEnd, ConnectedPlayerWithoutAnEntryIsSkippedWithAWarningAndTheOthersSaved) {
  halvern::testsupport::TempSaveRoot root;
  SavingServer s(root.Path(), {{"Save:AutosaveInterval", "00:00:00"}});
  const native::Guid user = native::Guid::NewGuid();
  RelayTestClient a;
  const api::PlayerId pa = s.Join(a, user);
  auto main = s.MainCharacter(pa);
  ASSERT_TRUE(main);
  mp::PlayerSaveStatusComponent complete;
  complete.SetIsComplete(true);
  s.SendDelta(a, pa, *main, complete);
  ASSERT_TRUE(
      s->WaitOnLoop([&] { return main->GetComponent<mp::PlayerSaveStatusComponent>().IsComplete(); }));
  logging::ScopedLogCapture capture;
  auto sync = s->Get<SaveSynchronizer>();
  s->OnLoop([&] {
    sync->SavePlayers({api::PlayerId(9'999), pa});
    return 0;
  });
  EXPECT_EQ(Lines(capture, logging::LogLevel::Warning, "has no player entry; its save is skipped"), 1);
  EXPECT_TRUE(WaitFor([&] { return fs::exists(FileOf(root.Path(), SaveSlot::ForPlayer(user))); }));
  a.Close();
}

TEST(SavesEndToEnd, ReturningPlayerSavesItsCompleteEntitiesAndNamesTheIncompleteOnes) {
  halvern::testsupport::TempSaveRoot root;
  SavingServer s(root.Path(), {{"Save:AutosaveInterval", "00:00:00"}});
  const native::Guid user = native::Guid::NewGuid();
  {
    RelayTestClient a;
    const api::PlayerId pa = s.Join(a, user);
    auto main = s.MainCharacter(pa);
    ASSERT_TRUE(main);
    mp::PlayerSaveStatusComponent complete;
    complete.SetIsComplete(true);
    s.SendDelta(a, pa, *main, complete);
    ASSERT_TRUE(
        s->WaitOnLoop([&] { return main->GetComponent<mp::PlayerSaveStatusComponent>().IsComplete(); }));
    a.Close();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(FileOf(root.Path(), SaveSlot::ForPlayer(user))); }));
    ASSERT_TRUE(s->WaitOnLoop([&] { return s.State().TryGetPlayerEntry(pa) == nullptr; }));
  }
  // Back from its save, the player moves; the server gives it a second
  // character whose state the client has not completed.
  RelayTestClient b;
  const api::PlayerId pb = s.Join(b, user);
  auto main = s.MainCharacter(pb);
  ASSERT_TRUE(main);
  TransformComponent moved;
  moved.SetPosition({-30.0f, 2.0f, 1.0f});
  s.SendDelta(b, pb, *main, moved);
  ASSERT_TRUE(s->WaitOnLoop([&] { return main->GetComponent<TransformComponent>().Position().X < -29.0f; }));
  s->OnLoop([&] {
    auto store = s->Get<api::Store>();
    return s->Get<mp::INetworkedEntityManager>()
        ->CreateNetworkedEntity(
            *store->GetId("MainCharacter"),
            [&](ecs::CreateEntityBatch& batch) {
              mp::PlayerSaveStateComponent own;
              own.SetPlayer(pb);
              batch.Add(own);
            },
            s.State().ServerScope(), pb)
        .id;
  });
  ASSERT_EQ(s.MainCharactersOf(pb), 2);
  logging::ScopedLogCapture capture;
  const auto before = fs::last_write_time(FileOf(root.Path(), SaveSlot::ForPlayer(user)));
  b.Close();
  ASSERT_TRUE(s->WaitOnLoop([&] { return s.State().TryGetPlayerEntry(pb) == nullptr; }));
  EXPECT_EQ(Lines(capture, logging::LogLevel::Warning, "leaves out 1 entities whose state is not complete"),
            1);
  ASSERT_TRUE(WaitFor([&] {  // the file is briefly missing while a write replaces it
    std::error_code ec;
    const auto now = fs::last_write_time(FileOf(root.Path(), SaveSlot::ForPlayer(user)), ec);
    return !ec && now != before;
  }));

  RelayTestClient c;
  const api::PlayerId pc = s.Join(c, user);
  auto restored = s.MainCharacter(pc);
  ASSERT_TRUE(restored);
  EXPECT_NEAR(s->OnLoop([&] { return restored->GetComponent<TransformComponent>().Position().X; }), -30.0f,
              0.05f);
  EXPECT_EQ(s.MainCharactersOf(pc), 1);  // the incomplete one was not saved
  c.Close();
}

// The flushes of the server's store, counted, and the steps a test looks at
// (a world slot renamed into place, a cell's file removed), in one list in
// the order they ran.
struct StoreSteps final : save::IFileFlusher {
  std::mutex mutex;
  std::vector<std::string> events;
  int FlushFile(int fd) override { return Note("flush", save::SystemFileFlusher()->FlushFile(fd)); }
  int FlushFileSystem(int fd) override {
    return Note("flush", save::SystemFileFlusher()->FlushFileSystem(fd));
  }
  int Note(const char* what, int result) {
    std::lock_guard lock(mutex);
    events.emplace_back(what);
    return result;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  static std::function<void(host::ServiceCollection&)> Composition(std::shared_ptr<StoreSteps> steps) {
    return [steps](host::ServiceCollection& services) {
      services.AddSingleton<save::ISaveStore>([steps](host::ServiceProvider& sp) {
        auto store =
            std::make_shared<save::FileSaveStore>(*sp.GetRequiredService<save::SaveOptions>(), steps);
        store->SetStepHookForTesting([steps](std::string_view step, const fs::path& path) {
          const std::string name = path.string();
          const bool cell = name.find("/world/cells/") != std::string::npos;
          if (step == "rename" && name.ends_with(".sav.tmp") && !cell)
            steps->Note("world renamed", 0);
          else if (step == "unlink" && name.ends_with(".sav") && cell)
            steps->Note("cell removed", 0);
        });
        return store;
      });
    };
  }
};

// The server made a thousand cells holding nothing and saved them at its
// stop; the next start releases them and their slots go. They go in the
// stop's world save, after its writes (so a crash leaves that world or the
// one before), with a flush of each folder (or of the file system) for all,
// not one a removal; and they do not come back.
TEST(SavesEndToEnd, TheSlotsOfReleasedCellsGoAfterTheStopsWorldSaveInOneFlushAFolder) {
  constexpr int kAreas = 64, kCellsPerArea = 16;
  halvern::testsupport::TempSaveRoot root;
  const auto area_of = [](int a) { return api::AreaId("Mark" + std::to_string(a), true); };
  const auto cell_of = [&](int a, int c) {
    return api::FullCellId(area_of(a), api::CellId(std::to_string(c) + ",0", true));
  };
  {
    SavingServer s(root.Path(), {{"Save:AutosaveInterval", "00:00:00"}});
    ASSERT_TRUE(s->WaitOnLoop([&] { return s.State().WorldEntity().has_value(); }));
    s->OnLoop(
        [&] {
          for (int a = 0; a < kAreas; ++a) {
            s.State().TryCreateAreaScopeEntity(area_of(a));
            for (int c = 0; c < kCellsPerArea; ++c) s.State().CreateCellScopeEntity(cell_of(a, c));
          }
          return 0;
        },
        std::chrono::seconds(60));
    s.Stop();
  }
  for (int a = 0; a < kAreas; ++a)
    ASSERT_TRUE(fs::exists(FileOf(root.Path(), SaveSlot::ForCell(cell_of(a, kCellsPerArea - 1)))));

  auto steps = std::make_shared<StoreSteps>();
  {
    SavingServer s(root.Path(), {{"Save:AutosaveInterval", "00:00:00"}}, StoreSteps::Composition(steps));
    // Restoring the thousand cells takes seconds under the sanitizers.
    ASSERT_TRUE(s->WaitOnLoop([&] { return s.State().WorldEntity().has_value(); }, std::chrono::seconds(60)));
    s.Stop();
  }
  const auto events = steps->Events();
  const auto count = [&](std::string_view what) { return std::count(events.begin(), events.end(), what); };
  EXPECT_EQ(count("cell removed"), kAreas * kCellsPerArea);
  // The world-ready save and the stop's: a few flushes each, and a folder's
  // at most once for all the removals.
  EXPECT_LE(count("flush"), kAreas + 16);
  const auto first_removal = std::find(events.begin(), events.end(), "cell removed");
  const auto last_rename = std::find(events.rbegin(), events.rend(), "world renamed").base();
  EXPECT_LE(last_rename - events.begin(), first_removal - events.begin())
      << "a cell's file went before the stop's world save was in place";
  for (int a = 0; a < kAreas; ++a)
    for (int c = 0; c < kCellsPerArea; ++c)
      EXPECT_FALSE(fs::exists(FileOf(root.Path(), SaveSlot::ForCell(cell_of(a, c)))));

  SavingServer again(root.Path(), {{"Save:AutosaveInterval", "00:00:00"}});
  ASSERT_TRUE(again->WaitOnLoop([&] { return again.State().WorldEntity().has_value(); }));
  EXPECT_EQ(again->OnLoop([&] { return again.State().TryGetCellEntry(cell_of(0, 0)) != nullptr; }), false);
}

// Holds the loop thread in the first handler of the world's creation
// (registered before the composition, so ahead of the save services') until
// let go: where a termination signal may land, once the start has restored
// the world and released what it restored bare.
class HoldAtWorldCreated final : public host::IHostedService {
 public:
  explicit HoldAtWorldCreated(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}
  static void Compose(host::ServiceCollection& services) {
    services.AddSingleton<HoldAtWorldCreated>([](host::ServiceProvider& sp) {
      return std::make_shared<HoldAtWorldCreated>(sp.GetRequiredService<ServerState>());
    });
    services.AddHostedService<HoldAtWorldCreated>();
  }
  void Start() override {
    token_ = state_->OnWorldEntityCreated.Add([this](const ecs::Entity&) {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 10s, [&] { return let_go_; });
    });
  }
  void Stop() override { state_->OnWorldEntityCreated.Remove(token_); }
  bool WaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return held_; });
  }
  void LetGo() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<ServerState> state_;
  EventToken token_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, let_go_ = false;
};

// The stop comes while the start puts the world in place: after it released
// the cells it restored bare (their slots' removals wait for a world save),
// before the world is ready. The world is saved once it is, as the stop's
// save, and the slots go with it: the folder holds the stop's world. (The
// stop's save was skipped and the removals went alone at the writer's end:
// the slots gone beside the world saved before it.)
TEST(SavesEndToEnd, AStopWhileTheStartPutsTheWorldInPlaceSavesItOnceReadyWithTheReleasedSlotsGone) {
  constexpr int kBare = 8;
  halvern::testsupport::TempSaveRoot root;
  const api::FullCellId kept(kArea, kCell);
  const auto bare = [](int c) { return api::FullCellId(kArea, api::CellId(std::to_string(c) + ",9", true)); };
  {
    SavingServer s(root.Path(), {{"Save:AutosaveInterval", "00:00:00"}});
    ASSERT_TRUE(s->WaitOnLoop([&] { return s.State().WorldEntity().has_value(); }));
    s->OnLoop([&] {
      s.State().TryCreateAreaScopeEntity(kArea);
      s.State().CreateCellScopeEntity(kept);
      // State of its own: the next start keeps it.
      s.State()
          .TryGetCellEntry(kept)
          ->ScopeEntity.GetComponent<CellSeedingComponent>()
          .SetRespawnedAtGameHours(6.0f);
      for (int c = 0; c < kBare; ++c) s.State().CreateCellScopeEntity(bare(c));
      return 0;
    });
    s.Stop();
  }
  const auto read = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const fs::path kept_file = FileOf(root.Path(), SaveSlot::ForCell(kept));
  const std::string made = read(kept_file);
  ASSERT_FALSE(made.empty());
  for (int c = 0; c < kBare; ++c) ASSERT_TRUE(fs::exists(FileOf(root.Path(), SaveSlot::ForCell(bare(c)))));

  {
    testing::ComposedServer s(testing::ComposedServerOptions{
        .settings = {{"Save:RootPath", root.Path().string()}, {"Save:AutosaveInterval", "00:00:00"}},
        .before = HoldAtWorldCreated::Compose,
        .capture_logs = logging::LogLevel::Information});
    auto hold = s.Get<HoldAtWorldCreated>();
    ASSERT_TRUE(hold->WaitHeld());
    // As the signal's thread does: the stop's save asked for first.
    s.Get<host::HostApplicationLifetime>()->StopApplication();
    hold->LetGo();
    s.Stop();
    int saved = 0, skipped = 0;
    for (const auto& r : s.Logs()) {
      saved += r.message == "Saved world and players on shutdown.";
      skipped += r.message.starts_with("Shutdown save skipped");
    }
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(skipped, 0) << "the log says the save was skipped";
  }
  EXPECT_TRUE(read(kept_file) != made) << "the stop's world was not saved";
  for (int c = 0; c < kBare; ++c)
    EXPECT_FALSE(fs::exists(FileOf(root.Path(), SaveSlot::ForCell(bare(c))))) << c;

  SavingServer again(root.Path(), {{"Save:AutosaveInterval", "00:00:00"}});
  ASSERT_TRUE(again->WaitOnLoop([&] { return again.State().WorldEntity().has_value(); }));
  EXPECT_TRUE(again->OnLoop([&] { return again.State().TryGetCellEntry(kept) != nullptr; }));
  EXPECT_FALSE(again->OnLoop([&] { return again.State().TryGetCellEntry(bare(0)) != nullptr; }));
}

}  // namespace
}  // namespace halvern::relay::server::vantor::test
