// The save service's saving side: slot order of a world save, the summary of
// entities saved nowhere, player saves and the metadata of a slot.
#include <gtest/gtest.h>

#include "SaveServiceFixture.hpp"
#include "halvern/ProductVersion.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/save/SaveMetadata.hpp"

namespace halvern::relay::server::save::test {
namespace {

using logging::LogLevel;

// Each test captures its saves while the manager is not yet started, so a slot can be inspected as
// pending; only Flush() moves it to disk and produces the log lines of the writing.
class SaveServiceSaveTest : public SaveServiceTest {
 protected:
  // Matches the rendered message, with its numbers and paths filled in, and keeps the order of
  // logging, so a test can check the order of slots as well as their text.
  static std::vector<std::string> Lines(const logging::ScopedLogCapture& capture, LogLevel level) {
    std::vector<std::string> out;
    for (const auto& r : capture.Records())
      if (r.level == level && (r.category.find("SaveService") != std::string::npos ||
                               r.category.find("AsyncSaveManager") != std::string::npos))
        out.push_back(r.message);
    return out;
  }
  // Works only between a save and the Flush() that writes it. A slot with nothing pending throws
  // with its name, which tells a missing save from one with wrong metadata.
  SaveMetadata PendingMetadata(const SaveSlot& slot) {
    const SaveSnapshotPtr snapshot = manager_->Read(SaveSource::Pending, slot);
    if (!snapshot) throw std::runtime_error("nothing pending for " + slot.ToString());
    return SaveMetadata::FromJson(snapshot->Metadata);
  }
};

TEST_F(SaveServiceSaveTest, AWorldSaveWritesAreasThenCellsByFileNameAndGlobalLast) {
  MakeWorldScope(1);
  // B is made before A, so the order expected below can only come from sorting by name, not from
  // the order of creation.
  MakeArea(2, "B");
  const Entity a = MakeArea(3, "A");
  const Entity cell = MakeCell(4, a, "C");
  Make("Flora", 5, cell);
  logging::ScopedLogCapture capture;
  const SaveWriteResult result = service_->SaveWorld("autosave");
  // World scope, two areas, one cell and one flora.
  EXPECT_EQ(result.Entities, 5);
  EXPECT_TRUE(result.Diagnostics.empty());
  // Nothing is reported saved before it is on disk.
  EXPECT_TRUE(Lines(capture, LogLevel::Information).empty());
  // A scope entity is saved in the slot of its own scope: the cell's count of 2 is the cell entity
  // plus the flora, and each area slot holds just its area entity.
  const SaveMetadata cell_meta =
      PendingMetadata(SaveSlot::ForCell(api::FullCellId(api::AreaId("A", true), api::CellId("C", true))));
  EXPECT_EQ(cell_meta.DisplayName, "autosave");
  EXPECT_EQ(cell_meta.EntityCount, 2);
  EXPECT_EQ(cell_meta.Layer, api::saves::SaveLayer::Cell);
  EXPECT_EQ(cell_meta.AppVersion, std::optional<std::string>(kModuleVersion));
  ASSERT_TRUE(cell_meta.SavedAtUtc);
  // 19 characters up to the seconds, the point, 7 fraction digits and the Z make 28.
  EXPECT_EQ(cell_meta.SavedAtUtc->size(), 28u);  // yyyy-MM-ddTHH:mm:ss.fffffffZ
  // The capture stays open across the flush, since the lines checked next are logged while the
  // files are written.
  Flush();
  EXPECT_EQ(Lines(capture, LogLevel::Debug),
            (std::vector<std::string>{
                "Saved 1 entities to world/areas/A.sav.", "Saved 1 entities to world/areas/B.sav.",
                "Saved 2 entities to world/cells/A/C.sav.", "Saved 1 entities to world/global.sav."}));
  EXPECT_EQ(Lines(capture, LogLevel::Information), std::vector<std::string>{"Saved 5 entities to 4 slots."});
}

TEST_F(SaveServiceSaveTest, AnEmptyWorldWritesOnlyTheGlobalSlot) {
  logging::ScopedLogCapture capture;
  const SaveWriteResult result = service_->SaveWorld(std::nullopt);
  EXPECT_EQ(result.Entities, 0);
  // With no name given, the slot falls back to a display name of its own; the global slot is
  // written even with no entities.
  EXPECT_EQ(PendingMetadata(SaveSlot::Global()).DisplayName, "Global");
  Flush();
  EXPECT_EQ(Lines(capture, LogLevel::Information), std::vector<std::string>{"Saved 0 entities to 1 slots."});
}

TEST_F(SaveServiceSaveTest, EntitiesThatFitNoPartitionAreSummarizedByCode) {
  // Player number 0 counts as no owner, so the scope entity and the character both end up under
  // MissingPlayerOwner.
  MakePlayerScope(1, 0);
  Make("MainCharacter", 2);  // player layer, player 0
  Make("Flora", 3);          // cell layer, no scope
  logging::ScopedLogCapture capture;
  const SaveWriteResult result = service_->SaveWorld(std::nullopt);
  EXPECT_EQ(result.Entities, 0);
  // One diagnostic for each entity left out, though the log folds them into a single line.
  EXPECT_EQ(result.Diagnostics.size(), 3u);
  EXPECT_EQ(
      Lines(capture, LogLevel::Warning),
      std::vector<std::string>{"3 entities are saved nowhere: MissingPlayerOwner x2, NoScopeForLayer x1."});
}

TEST_F(SaveServiceSaveTest, APlayerSaveHoldsOnlyThatPlayersEntitiesAndIsWrittenWhenEmpty) {
  const native::Guid user = *native::Guid::TryParseExact("00000000000000000000000000000abc", 'N');
  const Entity mine = MakePlayerScope(1, 3);
  // The scope entity and the character both carry player 3, which gives the 2 entities of the
  // first save; player 5's scope must not be among them.
  Make("MainCharacter", 2, mine).GetComponent<mp::PlayerSaveStateComponent>().SetPlayer(api::PlayerId(3));
  MakePlayerScope(4, 5);
  EXPECT_EQ(service_->SavePlayer(api::PlayerId(3), user, "player x").Entities, 2);
  EXPECT_EQ(service_->SaveWorld(std::nullopt).Entities, 0) << "players are not in world slots";
  // Same user, hence the same slot as the first save: this empty save replaces the pending one, so
  // the metadata read next shows 0 entities and the default name instead of "player x".
  EXPECT_EQ(service_->SavePlayer(api::PlayerId(9), user, std::nullopt).Entities, 0);
  const SaveMetadata meta = PendingMetadata(SaveSlot::ForPlayer(user));
  EXPECT_EQ(meta.EntityCount, 0);
  EXPECT_EQ(meta.DisplayName, "Player");
}

// 25 references that the area save cannot keep: 20 lines one by one, one
// line for the rest, then the slot's summary.
TEST_F(SaveServiceSaveTest, AtMostTwentyDiagnosticsOfASlotAreLoggedOneByOne) {
  const Entity area = MakeArea(1, "A");
  const Entity cell = MakeCell(2, area, "C");
  std::vector<EntityToSave> list;
  for (int i = 0; i < 25; ++i) {
    const Entity e = Make("Flora", 10 + i, cell);
    // The flora stays in the cell's scope but is now saved with the area, so its reference to the
    // cell crosses layers and is dropped, once per entity.
    e.GetComponent<api::saves::SaveLayerComponent>().Layer = api::saves::SaveLayer::Area;
    list.push_back({e, Archetype("Flora")});
  }
  logging::ScopedLogCapture capture;
  // Write() takes the list and partition as given, without the selection a world save makes, so
  // all 25 land in the area slot.
  const SaveWriteResult result =
      service_->Write(list, std::nullopt, SaveSlot::ForArea(api::AreaId("A", true)), AreaPartition("A"));
  EXPECT_EQ(result.Entities, 25);
  EXPECT_EQ(result.Diagnostics.size(), 25u);
  const auto lines = Lines(capture, LogLevel::Warning);
  // 20 single lines, one for the remaining 25 - 20 = 5, and the summary: indexes 0 to 19, 20 and
  // 21.
  ASSERT_EQ(lines.size(), 22u);
  // The diagnostic names the target of the lost reference, the cell with id 2, not the flora that
  // held it.
  EXPECT_EQ(lines[0], "world/areas/A.sav Write diagnostic DroppedCrossLayerReference: PersistentId " +
                          Pid(2).ToString() + ", entity " + std::to_string(cell.Id()) + ", component null.");
  EXPECT_EQ(lines[20], "world/areas/A.sav has 5 more diagnostic(s) not logged.");
  EXPECT_EQ(lines[21], "Save of world/areas/A.sav wrote 25 of 25 entities with 25 diagnostic(s).");
}

TEST(SavedAtUtc, TheFullIsoFormWithSevenFractionDigits) {
  using namespace std::chrono;
  // 123456 microseconds are 1234560 units of the seventh digit, so the trailing zero has to be
  // kept. The cast fits the value to the clock's own tick, which differs between standard
  // libraries.
  const auto t = sys_days(year(2026) / 12 / 26) + hours(22) + minutes(4) + seconds(5) + microseconds(123456);
  EXPECT_EQ(FormatSavedAtUtc(time_point_cast<system_clock::duration>(t)), "2026-12-26T22:04:05.1234560Z");
}

}  // namespace
}  // namespace halvern::relay::server::save::test
