// Hostile players against the composed server, one row per attack (the
// drivers are in hostile/WorldAttacks.hpp): while an attacker runs its
// attack, two good players in one area keep playing. Each row asserts that
// the good players' deltas keep arriving, that the log grows by a few lines a
// second at most, that a world save after the attack commits every slot of
// the good scopes, that the world returns to its size once the attacker is
// gone, and that the stop saves without a failure.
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
const api::AreaId kGood("Tamriel", true);
const api::CellId kGoodCell("3,4", true);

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
      testing::ComposedServerOptions{.settings = {root.Setting(),
                                                  {"Save:AutosaveInterval", "00:00:01"},
                                                  {"World:MaxScopesPerPlayer", "64"}},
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

  struct Size {
    std::size_t areas = 0, cells = 0;
    int entities = 0;
  };
  Size WorldSize() {
    auto state = server.Get<ServerState>();
    return server.OnLoop([&] {
      return Size{state->Areas().size(), state->Cells().size(), server.Get<ecs::EntityStore>()->Count()};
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
  const HostileWorld::Size before = w.WorldSize();
  const PlayerShareOptions shares;

  RelayTestClient attacker;
  const api::PlayerId pt = w.server.Join(attacker);
  const api::ArchetypeId item =
      w.server.OnLoop([&] { return *w.server.Get<api::Store>()->GetId("DroppedItem"); });
  AttackTarget target{attacker,  pt,   kGood,
                      w.area_id, item, std::chrono::duration_cast<std::chrono::milliseconds>(kAttackTime)};
  const std::size_t lines_before = w.server.Logs().size();
  const auto started = std::chrono::steady_clock::now();
  std::thread driver([&] { attack.drive(target); });
  // The good players play on meanwhile: every move arrives.
  int moves = 0, lost = 0;
  while (std::chrono::steady_clock::now() - started < kAttackTime) {
    ++moves;
    lost += w.Play() ? 0 : 1;
    std::this_thread::sleep_for(100ms);
  }
  driver.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(lost, 0) << "of " << moves << " moves";
  EXPECT_TRUE(w.Play());
  EXPECT_TRUE(w.server.OnLoop([&] {
    return w.server.Get<ServerNetworkedStateSynchronizer>()->LiveCreationsOf(pt) <=
           shares.MaxEntitiesPerPlayer;
  }));

  // A few lines a second at most (one per kind and second, and the attacker's
  // arrival and departure).
  const auto logs = w.server.Logs();
  const std::size_t lines = logs.size() - lines_before;
  std::map<std::string, int> by_template;
  for (std::size_t i = lines_before; i < logs.size(); ++i) ++by_template[logs[i].message_template];
  const auto most = std::max_element(by_template.begin(), by_template.end(),
                                     [](const auto& l, const auto& r) { return l.second < r.second; });
  EXPECT_LE(static_cast<double>(lines), 10 + 8 * seconds)
      << lines << " lines in " << seconds
      << " s, most often: " << (most == by_template.end() ? "" : most->first);

  // A world save after the attack commits every slot of the good scopes.
  const auto attack_end = fs::file_time_type::clock::now();
  for (const fs::path& slot : w.GoodSlots())
    EXPECT_TRUE(w.server.WaitOnLoop([&] { return WrittenAt(slot) > attack_end; }, 10s)) << slot;

  // Once the attacker is gone the world is its old size again (what it
  // created in the good area stays, within its share).
  attacker.Close();
  auto state = w.server.Get<ServerState>();
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return state->TryGetPlayerEntry(pt) == nullptr; }, 10s));
  const HostileWorld::Size after = w.WorldSize();
  EXPECT_EQ(after.areas, before.areas);
  EXPECT_EQ(after.cells, before.cells);
  EXPECT_LE(after.entities, before.entities + shares.MaxEntitiesPerPlayer);
  EXPECT_EQ(w.server.OnLoop([&] { return state->QueuedWorkCount(); }), 0u);
  EXPECT_TRUE(w.Play());

  // The stop saves everything: no save failed, every good slot is there.
  w.server.Stop();
  for (const auto& r : w.server.Logs())
    EXPECT_FALSE(r.level >= logging::LogLevel::Error && r.category.find("Save") != std::string::npos)
        << r.category << ": " << r.message;
  for (const fs::path& slot : w.GoodSlots()) EXPECT_TRUE(fs::exists(slot)) << slot;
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
