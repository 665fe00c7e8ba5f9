// The save service's loads: the order of sources, a broken primary falling
// back to the backup with nothing left behind, the pending snapshot, and a
// document of the wrong structure ending the load.
#include <gtest/gtest.h>

#include "SaveServiceFixture.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/save/SaveArchive.hpp"
#include "halvern/save/SaveMetadata.hpp"

namespace halvern::relay::server::save::test {
namespace {

using logging::LogLevel;

class SaveServiceLoadTest : public SaveServiceTest {
 protected:
  // Two spawners (global, unreplicated) and the world scope.
  void MakeGlobalWorld() {
    MakeWorldScope(1);
    Make("Spawner", 2);
    Make("Spawner", 3);
  }
  std::vector<std::string> Messages(const logging::ScopedLogCapture& capture, LogLevel level) {
    std::vector<std::string> out;
    for (const auto& r : capture.Records())
      if (r.level == level && r.category.find("SaveService") != std::string::npos)
        out.push_back(r.message_template);
    return out;
  }
  // Replaces the primary file of the global slot by an archive of `content`.
  void WritePrimary(const std::string& content) {
    SaveMetadata metadata;
    metadata.Format = SaveFormatId::Json;
    metadata.EntityCount = 3;
    const auto bytes =
        SaveArchive::Pack(metadata.ToJson(), testing::Bytes(content), CompressionLevel::Fastest);
    testing::WriteText(PrimaryPath(SaveSlot::Global()),
                       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  std::string PrimaryContent() { return testing::ContentOf(PrimaryPath(SaveSlot::Global())); }
  const SaveLoadOptions global_{std::nullopt, SavePartition::Global()};
};

TEST_F(SaveServiceLoadTest, ASlotNeverSavedLoadsNothingAndLogsNothing) {
  logging::ScopedLogCapture capture;
  factory::SavableEntityFactory plain(World(), Manager());
  EXPECT_EQ(service_->Load(plain, SaveSlot::Global(), global_), std::nullopt);
  EXPECT_TRUE(Messages(capture, LogLevel::Warning).empty());
  EXPECT_TRUE(Messages(capture, LogLevel::Error).empty());
}

TEST_F(SaveServiceLoadTest, ASaveNotYetWrittenLoadsFromThePendingSnapshot) {
  MakeGlobalWorld();
  service_->SaveWorld(std::nullopt);  // the manager is not started: nothing reaches disk
  ClearWorld();
  logging::ScopedLogCapture capture;
  factory::SavableEntityFactory plain(World(), Manager());
  const auto loaded = service_->Load(plain, SaveSlot::Global(), global_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Entities.size(), 3u);
  bool pending = false;
  for (const auto& r : capture.Records())
    pending |= r.message == "Loaded 3 entities from world/global.sav (Pending).";
  EXPECT_TRUE(pending);
  EXPECT_FALSE(std::filesystem::exists(PrimaryPath(SaveSlot::Global())));
}

// The primary creates its entities and then fails in a component reader (a
// spawner state no enumeration member has): the backup loads into a world
// without them, with no duplicate to report.
TEST_F(SaveServiceLoadTest, ABrokenPrimaryFallsBackToTheBackupWithNoLeftoverEntities) {
  MakeGlobalWorld();
  service_->SaveWorld("first");
  Flush();
  service_->SaveWorld("second");
  Flush();  // the first save is now the backup
  std::string broken = PrimaryContent();
  const auto at = broken.rfind("\"state\": 0");
  ASSERT_NE(at, std::string::npos);
  broken.replace(at, 10, "\"state\": 9");
  WritePrimary(broken);
  ClearWorld();

  logging::ScopedLogCapture capture;
  factory::SavableEntityFactory plain(World(), Manager());
  const auto loaded = service_->Load(plain, SaveSlot::Global(), global_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Entities.size(), 3u);
  EXPECT_TRUE(loaded->Diagnostics.empty()) << "no DuplicatePersistentId from the primary's leftovers";
  EXPECT_EQ(LiveEntities(), 3);
  EXPECT_EQ(Messages(capture, LogLevel::Warning),
            (std::vector<std::string>{"The {Source} save of {Slot} could not be decoded.",
                                      "Loaded {Slot} from backup after the primary file failed to read."}));
}

TEST_F(SaveServiceLoadTest, APrimaryThatIsNoArchiveIsPassedOver) {
  MakeGlobalWorld();
  service_->SaveWorld(std::nullopt);
  Flush();
  service_->SaveWorld(std::nullopt);
  Flush();
  testing::WriteText(PrimaryPath(SaveSlot::Global()), "not a zip");
  ClearWorld();
  logging::ScopedLogCapture capture;
  factory::SavableEntityFactory plain(World(), Manager());
  const auto loaded = service_->Load(plain, SaveSlot::Global(), global_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Entities.size(), 3u);
  EXPECT_EQ(Messages(capture, LogLevel::Warning),
            (std::vector<std::string>{"The {Source} save of {Slot} could not be read.",
                                      "Loaded {Slot} from backup after the primary file failed to read."}));
}

TEST_F(SaveServiceLoadTest, ADocumentOfTheWrongStructureEndsTheLoadAndLeavesNothing) {
  MakeGlobalWorld();
  service_->SaveWorld(std::nullopt);
  Flush();
  service_->SaveWorld(std::nullopt);
  Flush();
  std::string broken = PrimaryContent();
  // The last record's first entry loses its "type": a structural error in the fill step.
  const auto at = broken.rfind("\"type\"");
  ASSERT_NE(at, std::string::npos);
  broken.replace(at, 6, "\"tipe\"");
  WritePrimary(broken);
  ClearWorld();
  factory::SavableEntityFactory plain(World(), Manager());
  EXPECT_THROW(service_->Load(plain, SaveSlot::Global(), global_), KeyNotFoundException);
  EXPECT_EQ(LiveEntities(), 0) << "the entities the failed decode created are gone";
}

TEST_F(SaveServiceLoadTest, NoReadableSourceLogsOneError) {
  MakeGlobalWorld();
  service_->SaveWorld(std::nullopt);
  Flush();
  testing::WriteText(PrimaryPath(SaveSlot::Global()), "not a zip");
  ClearWorld();
  logging::ScopedLogCapture capture;
  factory::SavableEntityFactory plain(World(), Manager());
  EXPECT_EQ(service_->Load(plain, SaveSlot::Global(), global_), std::nullopt);
  EXPECT_EQ(Messages(capture, LogLevel::Error),
            std::vector<std::string>{"Save {Slot} could not be read from any of its sources."});
}

}  // namespace
}  // namespace halvern::relay::server::save::test
