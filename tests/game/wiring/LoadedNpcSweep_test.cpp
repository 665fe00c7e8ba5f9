// The loaded-NPC sweep, end to end through the save: NPCs that come back
// from it carrying the same game reference id are cut to the first, with one
// Error line per copy naming the copy and the kept one; NPCs without a ref,
// items that share an NPC's ref and summons are never swept; what the sweep
// deleted stays deleted after the next restart, and what it kept stays.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TempSaveRoot.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/game/server/VantorStartupServices.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "wiring/WiringWorld.hpp"

namespace halvern::relay::server::vantor::test {
namespace {

using namespace relay::common::vantor::ecs::components;
using api::PlayerId;
using testing::RelayTestClient;

constexpr std::string_view kSwept =
    "Npc ref {RefId:X} came back from the save as {NetId} and {Kept}, deleting {NetId}";
constexpr std::uint16_t kDelete = 8;

const api::AreaId kArea{"Estmark", true};
const api::FullCellId kX{kArea, api::CellId("2,2", true)}, kY{kArea, api::CellId("2,3", true)};

struct Made {
  const char* archetype;
  api::FullCellId cell;
  std::uint32_t ref;
};

// One entity of the archetype in the cell's scope, with the ref; owned by
// `owner`, and summoned by it when a summon.
mp::CreatedNetworkedEntity MakeIn(World& w, const Made& m, const ecs::Entity& scope, PlayerId owner) {
  return w.server.Get<mp::INetworkedEntityManager>()->CreateNetworkedEntity(
      *w.server.Get<api::Store>()->GetId(m.archetype),
      [&](ecs::CreateEntityBatch& batch) {
        RefIdComponent ref;
        ref.SetRefId(m.ref);
        batch.Add(ref);
        if (std::string_view(m.archetype) != "Summon") return;
        SummonedByComponent summoned;
        summoned.SetMasterPlayer(owner);
        batch.Add(summoned);
      },
      scope, owner);
}

// What a restarted server holds: each saved entity, by its persistent id.
struct Restored {
  mp::NetworkId id;
  std::uint32_t ref = 0;
};
std::map<std::string, Restored> RestoredEntities(World& w) {
  return w.server.OnLoop([&] {
    std::map<std::string, Restored> out;
    ecs::ArchetypeQuery<mp::MetadataComponent, api::PersistentIdComponent, RefIdComponent> q(
        *w.server.Get<ecs::EntityStore>());
    q.ForEachEntity(
        [&](mp::MetadataComponent& m, api::PersistentIdComponent& p, RefIdComponent& r, ecs::Entity) {
          out[p.Id.ToString()] = Restored{m.NetId(), r.RefId()};
        });
    return out;
  });
}

TEST(LoadedNpcSweep, DuplicateNpcsFromTheSaveAreCutToTheFirstAndStayCut) {
  // | entity        | cell | ref  | after the restart           |
  // | 2 NPCs        | X, Y | A1   | one kept, one deleted       |
  // | 3 NPCs        | X X Y| B2   | one kept, two deleted       |
  // | 2 NPCs        | X    | 0    | both kept (no ref)          |
  // | 1 NPC         | Y    | C3   | kept                        |
  // | 1 dropped item| X    | A1   | kept (not an NPC)           |
  const std::vector<Made> made = {
      {"Npc", kX, 0xA1}, {"Npc", kY, 0xA1}, {"Npc", kX, 0xB2}, {"Npc", kX, 0xB2},         {"Npc", kY, 0xB2},
      {"Npc", kX, 0},    {"Npc", kX, 0},    {"Npc", kY, 0xC3}, {"DroppedItem", kX, 0xA1},
  };
  halvern::testsupport::TempSaveRoot root;
  const std::vector<std::pair<std::string, std::string>> settings = {root.Setting(),
                                                                     {"Save:AutosaveInterval", "00:00:00"}};
  // Persistent id -> what it was made as.
  std::map<std::string, const Made*> saved;
  {
    // Cells no player sees: the NPCs stay the server's (a cell's master
    // would take them, and delete them when it leaves).
    World w(settings);
    ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->WorldEntity().has_value(); }));
    const auto ids = w.server.OnLoop([&] {
      w.state->TryCreateAreaScopeEntity(kArea);
      const ecs::Entity x = w.state->TryCreateCellScopeEntity(kX).Entry->ScopeEntity;
      const ecs::Entity y = w.state->TryCreateCellScopeEntity(kY).Entry->ScopeEntity;
      std::vector<mp::NetworkId> out;
      for (const Made& m : made) out.push_back(MakeIn(w, m, m.cell == kX ? x : y, PlayerId{}).id);
      return out;
    });
    w.Updates(2);
    w.server.OnLoop([&] {
      for (std::size_t i = 0; i < made.size(); ++i)
        saved[w.Lookup(ids[i]).GetComponent<api::PersistentIdComponent>().Id.ToString()] = &made[i];
      return 0;
    });
    ASSERT_EQ(saved.size(), made.size());
  }  // saved at the stop

  // The sweep runs while the server starts: the capture goes in after the
  // composition has set up the server's logging.
  std::optional<logging::ScopedLogCapture> capture;
  const auto capturing = [&] {
    return ::halvern::relay::testing::ComposedServerOptions{
        .settings = settings, .after = [&](host::ServiceCollection&) { capture.emplace(); }};
  };
  std::set<std::string> kept;
  {
    World w(capturing());
    ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->WorldEntity().has_value(); }));
    const auto restored = RestoredEntities(w);
    std::map<std::uint32_t, std::vector<mp::NetworkId>> npcs_by_ref;
    for (const auto& [pid, r] : restored) {
      ASSERT_TRUE(saved.count(pid)) << "not one of the saved entities";
      kept.insert(pid);
      if (std::string_view(saved[pid]->archetype) == "Npc") npcs_by_ref[r.ref].push_back(r.id);
    }
    EXPECT_EQ(restored.size(), 6u);
    EXPECT_EQ(npcs_by_ref[0xA1].size(), 1u);
    EXPECT_EQ(npcs_by_ref[0xB2].size(), 1u);
    EXPECT_EQ(npcs_by_ref[0].size(), 2u);
    EXPECT_EQ(npcs_by_ref[0xC3].size(), 1u);
    int items = 0;
    for (const auto& [pid, r] : restored) items += std::string_view(saved[pid]->archetype) == "DroppedItem";
    EXPECT_EQ(items, 1);

    // One line per deleted copy, naming it and the NPC kept, each copy once.
    const auto lines = LinesOf(*capture, kSwept);
    EXPECT_EQ(lines.size(), 3u);
    std::map<std::uint64_t, int> per_ref;
    std::set<std::string> deleted;
    for (const auto& line : lines) {
      EXPECT_EQ(line.level, logging::LogLevel::Error);
      const auto ref = std::get<std::uint64_t>(*line.Find("RefId"));
      ++per_ref[ref];
      ASSERT_EQ(npcs_by_ref[static_cast<std::uint32_t>(ref)].size(), 1u);
      EXPECT_EQ(*line.Find("Kept"), logging::ToLogValue(npcs_by_ref[static_cast<std::uint32_t>(ref)][0]));
      const std::string copy = std::get<std::string>(*line.Find("NetId"));
      deleted.insert(copy);
      for (const auto& [pid, r] : restored) EXPECT_NE(copy, std::get<std::string>(logging::ToLogValue(r.id)));
      char hex[16];
      std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(ref));
      EXPECT_NE(line.message.find("Npc ref " + std::string(hex) + " came back from the save as "),
                std::string::npos)
          << line.message;
    }
    EXPECT_EQ(deleted.size(), 3u);
    EXPECT_EQ(per_ref[0xA1], 1);
    EXPECT_EQ(per_ref[0xB2], 2);
  }  // saved at the stop, without the copies
  capture.reset();

  World w(capturing());
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->WorldEntity().has_value(); }));
  std::set<std::string> again;
  for (const auto& [pid, r] : RestoredEntities(w)) again.insert(pid);
  EXPECT_EQ(again, kept);
  EXPECT_TRUE(LinesOf(*capture, kSwept).empty());
}

TEST(LoadedNpcSweep, SummonsAreNeverSweptAndADeletedCopyIsAnnounced) {
  World w;
  RelayTestClient a;
  const PlayerId pa = w.server.Join(a);
  a.JoinArea(kArea);
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->IsInArea(pa, kArea); }));
  const api::CellId cells[] = {kX.Cell()};
  a.SetActiveCells(cells);
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->HasCellActive(pa, kX); }));
  const ServerState::CellEntry x = w.Cell(kX);
  // | entity    | ref | swept |
  // | NPC       | D4  | no    |
  // | 2 summons | D4  | no    |
  // | 2 NPCs    | E5  | one   |
  const std::vector<Made> made = {
      {"Npc", kX, 0xD4}, {"Summon", kX, 0xD4}, {"Summon", kX, 0xD4}, {"Npc", kX, 0xE5}, {"Npc", kX, 0xE5},
  };
  const auto ids = w.server.OnLoop([&] {
    std::vector<mp::NetworkId> out;
    for (const Made& m : made) out.push_back(MakeIn(w, m, x.ScopeEntity, pa).id);
    return out;
  });
  ASSERT_TRUE(w.server.WaitOnLoop([&] {
    for (const mp::NetworkId id : ids)
      if (w.Lookup(id).HasTag<mp::LocallyCreatedEntityTag>()) return false;
    return true;
  }));

  logging::ScopedLogCapture capture;
  w.server.OnLoop([&] {
    w.server.Get<VantorLoadedNpcSweep>()->Sweep();
    return 0;
  });
  const auto alive = w.server.OnLoop([&] {
    std::vector<bool> out;
    for (const mp::NetworkId id : ids) out.push_back(w.Lookup(id).IsAlive());
    return out;
  });
  // Walked in store order, the first of the two E5 NPCs is the one kept.
  EXPECT_EQ(alive, (std::vector<bool>{true, true, true, true, false}));
  const auto lines = LinesOf(capture, kSwept);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].Find("NetId"), logging::ToLogValue(ids[4]));
  EXPECT_EQ(*lines[0].Find("Kept"), logging::ToLogValue(ids[3]));
  // Deleted as the server deletes: the players of its cell are told.
  EXPECT_TRUE(a.WaitMessage(kDelete, 5s, Names(ids[4])));
}

}  // namespace
}  // namespace halvern::relay::server::vantor::test
