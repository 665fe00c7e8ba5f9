// A world save captures every slot on the loop thread and the save thread
// builds the documents later: the files hold the bytes of writing each slot
// directly at the moment of the save, whatever the world does in between.
#include <gtest/gtest.h>

#include <unordered_map>

#include "SaveServiceFixture.hpp"
#include "halvern/save/EntitySaveWriter.hpp"

namespace halvern::relay::server::save::test {
namespace {

namespace cmp = relay::common::vantor::ecs::components;

class SaveWorldCaptureTest : public SaveServiceTest {
 protected:
  // Each slot's content as writing it directly on this thread gives it now.
  std::unordered_map<SaveSlot, std::string> WriteEachSlotDirectly() {
    std::unordered_map<SaveSlot, std::string> documents;
    for (const auto& [partition, entities] : service_->SelectEntities(nullptr, std::nullopt)) {
      const auto writer = formats_->Get(options_.Format).CreateWriter();
      EntitySaveWriter(Jobs(), World(), Partitions()).Write(*writer, entities, partition);
      const SaveSlot slot = partition.Layer == api::saves::SaveLayer::Global
                                ? SaveSlot::Global()
                                : SaveSlot::ForWorldPartition(partition);
      documents.emplace(slot, std::string(writer->Text()));
    }
    return documents;
  }
  std::string Content(SaveSource source, const SaveSlot& slot) {
    const SaveSnapshotPtr snapshot = manager_->Read(source, slot);
    if (!snapshot) throw std::runtime_error("no " + ToString(source) + " save of " + slot.ToString());
    return {snapshot->Content.begin(), snapshot->Content.end()};
  }
  // Non-default values in every savable component but the layer, so the
  // entity is still saved with its cell.
  static void Vary(const Entity& e) {
    const api::saves::SaveLayerComponent layer = e.GetComponent<api::saves::SaveLayerComponent>();
    GiveNonDefaultValues(e);
    e.GetComponent<api::saves::SaveLayerComponent>() = layer;
  }
  // Two areas with cells, and in them entities of every kind the game saves
  // in cells, each savable component given values other than its defaults.
  void MakeVariedWorld() {
    MakeWorldScope(1);
    std::uint64_t pid = 2;
    const char* kinds[] = {"Npc", "Container", "Door", "Flora", "Furniture", "Activator", "DroppedItem"};
    for (const char* area_name : {"West", "East"}) {
      const Entity area = MakeArea(pid++, area_name);
      for (const char* cell_name : {"Inn", "Road"}) {
        const Entity cell = MakeCell(pid++, area, cell_name);
        for (const char* kind : kinds) Vary(Make(kind, pid++, cell));
      }
    }
    for (const char* global : {"Spawner", "ContainerTemplate", "NpcTemplate"}) Make(global, pid++);
  }
};

TEST_F(SaveWorldCaptureTest, EverySlotOfAWorldSaveIsTheDocumentOfWritingItDirectly) {
  MakeVariedWorld();
  const std::unordered_map<SaveSlot, std::string> expected = WriteEachSlotDirectly();
  ASSERT_EQ(expected.size(), 7u);  // two areas, four cells, global
  const SaveWriteResult result = service_->SaveWorld("autosave");
  EXPECT_EQ(result.Entities, 1 + 2 + 4 + 4 * 7 + 3);
  Flush();
  for (const auto& [slot, document] : expected) {
    SCOPED_TRACE(slot.ToString());
    EXPECT_EQ(Content(SaveSource::Primary, slot), document);
  }
}

TEST_F(SaveWorldCaptureTest, TheWorldMayChangeBeforeTheBuildAndTheSaveHoldsTheCapturedMoment) {
  const Entity area = MakeArea(1, "A");
  const Entity cell = MakeCell(2, area, "C");
  const Entity kept = Make("Flora", 3, cell);
  const Entity removed = Make("Npc", 4, cell);
  Vary(kept);
  Vary(removed);
  const std::unordered_map<SaveSlot, std::string> captured = WriteEachSlotDirectly();
  const SaveSlot cell_slot =
      SaveSlot::ForCell(api::FullCellId(api::AreaId("A", true), api::CellId("C", true)));

  // The manager is not started: nothing is built until the reads and the flush below.
  service_->SaveWorld(std::nullopt);
  kept.GetComponent<cmp::RefIdComponent>().SetRefId(0x00ABCDEF);
  kept.GetComponent<cmp::FloraComponent>().SetIsHarvested(false);
  removed.GetComponent<cmp::TransformComponent>().SetPosition({-1.0f, -2.0f, -3.0f});
  removed.DeleteEntity();
  Make("Door", 5, cell);
  const std::unordered_map<SaveSlot, std::string> now = WriteEachSlotDirectly();
  ASSERT_NE(now.at(cell_slot), captured.at(cell_slot));

  // A read of the pending save builds it here, after the changes.
  EXPECT_EQ(Content(SaveSource::Pending, cell_slot), captured.at(cell_slot));
  Flush();
  for (const auto& [slot, document] : captured) {
    SCOPED_TRACE(slot.ToString());
    EXPECT_EQ(Content(SaveSource::Primary, slot), document);
  }
}

}  // namespace
}  // namespace halvern::relay::server::save::test
