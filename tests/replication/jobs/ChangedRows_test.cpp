// The cell scope's sender reads only the rows that may have changed: every
// way a changed value reaches a row must still get it sent. A row found
// dirty is cleared when it is sent, so a row still dirty after an update is
// one the sender never met. Targets sit far from the rows a release build's
// sweep reads in the first updates.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "JobsTestWorld.hpp"
#include "halvern/replication/UnifiedComponentHooks.hpp"
#include "kelpie/ecs/CreateEntityBatch.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::api::multiplayer;
using namespace halvern::api::multiplayer::test;

namespace {

constexpr NetworkedComponentId kCellScopeId{2};
constexpr int kRows = 2000;

CellScopeComponent DirtyCell(PlayerId master) {
  CellScopeComponent cell;
  cell.SetMaster(master);
  return cell;
}

int DirtyCells(JobsWorld& world) {
  int dirty = 0;
  kelpie::engine::ecs::ArchetypeQuery<CellScopeComponent> query(world.Store());
  query.ForEachEntity([&](CellScopeComponent& cell, const Entity&) { dirty += cell.IsDirty() ? 1 : 0; });
  return dirty;
}

// kRows networked entities with a clean cell scope, and a sender that has
// had its first look.
struct CellWorld {
  JobsWorld world;
  std::vector<Entity> entities;
  std::optional<SenderHarness<CellScopeComponent>> harness;

  CellWorld() {
    for (std::uint32_t s = 1; s <= kRows; ++s)
      entities.push_back(world.Make(NetworkId(s, PlayerId::Server), PlayerId::Server, CellScopeComponent{}));
    harness.emplace(world, kCellScopeId);
    harness->Sender().world_in_walk = true;
    harness->Update();
  }
  CellScopeComponent& Cell(int i) {
    return entities[static_cast<std::size_t>(i)].GetComponent<CellScopeComponent>();
  }
  void Update() { harness->Update(); }
  std::size_t Sent() { return harness->Sender().packets.size(); }
  std::uint64_t WholeLooks() { return harness->Sender().ChangedRowLooks().whole; }
  kelpie::engine::ecs::StructHeap<CellScopeComponent>& Heap() {
    return *world.Store().GetNode(entities[0].Id()).archetype->TypedHeap<CellScopeComponent>();
  }
  // A row's address, as a mod's component slot hands it out.
  CellScopeComponent* Slot(int i) {
    const kelpie::engine::ecs::EntityNode& node =
        world.Store().GetNode(entities[static_cast<std::size_t>(i)].Id());
    return static_cast<CellScopeComponent*>(
        node.archetype->TypedHeap<CellScopeComponent>()->GetComponentPointer(node.comp_index));
  }
};

// As a mod writes: the value's bytes, past the setters.
void WriteRaw(CellScopeComponent* at, PlayerId master) {
  const CellScopeComponent value = DirtyCell(master);
  std::memcpy(static_cast<void*>(at), &value, sizeof value);
}

// A mod's chunk query of the cell scope alone: the chunk's column, kept by
// the callback; a row written inside it when asked.
struct LentChunk {
  static inline CellScopeComponent* column = nullptr;
  static inline int write_row = -1;
  static void Callback(const interop::RawEntity*, const interop::ChunkComponent* comps, std::int32_t,
                       std::int32_t) {
    column = static_cast<CellScopeComponent*>(comps[0].Data);
    if (write_row >= 0) WriteRaw(column + write_row, PlayerId(9));
  }
  static void Query(JobsWorld& world, int row = -1) {
    write_row = row;
    UnifiedComponentHooks::For<CellScopeComponent>().ExportChunks(world.Store(), &Callback);
  }
};

}  // namespace

TEST(ChangedRows, EveryWayAChangedValueReachesARowIsSent) {
  struct Case {
    const char* name;
    std::function<void(CellWorld&)> change;
  };
  const PlayerId master(7);
  const Case cases[] = {
      {"a setter in place", [&](CellWorld& w) { w.Cell(1700).SetMaster(master); }},
      {"the component set again", [&](CellWorld& w) { w.entities[1701].AddComponent(DirtyCell(master)); }},
      {"set with others",
       [&](CellWorld& w) {
         kelpie::engine::ecs::EntityStore& store = w.world.Store();
         store.SetComponents(w.entities[1702].Id(), DirtyCell(master));
       }},
      {"moved by an added component",
       [&](CellWorld& w) {
         w.entities[10].AddComponent(EmptyScopeDeletionComponent{});  // the target's first look
         w.Update();
         w.Cell(1703).SetMaster(master);
         w.entities[1703].AddComponent(EmptyScopeDeletionComponent{});
       }},
      {"moved back by a removed component",
       [&](CellWorld& w) {
         w.entities[1704].AddComponent(EmptyScopeDeletionComponent{});
         w.Update();
         w.Cell(1704).SetMaster(master);
         w.entities[1704].RemoveComponent<EmptyScopeDeletionComponent>();
       }},
      {"swapped into a deleted row",
       [&](CellWorld& w) {
         w.Cell(kRows - 1).SetMaster(master);
         w.entities[1705].DeleteEntity();
       }},
      {"created with a changed value",
       [&](CellWorld& w) {
         w.world.Make(NetworkId(9001, PlayerId::Server), PlayerId::Server, DirtyCell(master));
       }},
      {"created in a batch",
       [&](CellWorld& w) {
         kelpie::engine::ecs::CreateEntityBatch batch(w.world.Store());
         batch.Add(MetadataComponent(NetworkId(9002, PlayerId::Server), ArchetypeId(1), PlayerId::Server))
             .Add(DirtyCell(master));
         batch.CreateEntity();
       }},
      {"changed before the column grows",
       [&](CellWorld& w) {
         w.Cell(1706).SetMaster(master);
         for (std::uint32_t s = 0; s < 3000; ++s)
           w.world.Make(NetworkId(10000 + s, PlayerId::Server), PlayerId::Server, CellScopeComponent{});
       }},
      {"changed on a thread that runs no sender",
       [&](CellWorld& w) {
         CellScopeComponent& cell = w.Cell(1707);
         std::thread([&] { cell.SetMaster(master); }).join();
       }},
      {"assigned through an address handed out",
       [&](CellWorld& w) {
         const kelpie::engine::ecs::EntityNode& node = w.world.Store().GetNode(w.entities[1708].Id());
         auto* heap = node.archetype->TypedHeap<CellScopeComponent>();
         *static_cast<CellScopeComponent*>(heap->GetComponentPointer(node.comp_index)) = DirtyCell(master);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CellWorld w;
    ASSERT_EQ(DirtyCells(w.world), 0);
    c.change(w);
    ASSERT_GT(DirtyCells(w.world), 0);
    w.Update();
    EXPECT_GT(w.Sent(), 0u);
    EXPECT_EQ(DirtyCells(w.world), 0);
    w.Update();
    EXPECT_EQ(w.Sent(), 0u);
  }
}

TEST(ChangedRows, AnotherStoresSenderOnTheSameThreadLeavesItsRowsToIt) {
  CellWorld a;
  CellWorld b;
  b.Cell(1800).SetMaster(PlayerId(7));
  a.Cell(1801).SetMaster(PlayerId(7));
  a.Update();  // takes the thread's log, b's address with it
  EXPECT_EQ(DirtyCells(a.world), 0);
  EXPECT_EQ(DirtyCells(b.world), 1);
  b.Update();
  EXPECT_EQ(DirtyCells(b.world), 0);
  // Both keep sending what changes.
  a.Cell(1802).SetMaster(PlayerId(8));
  b.Cell(1803).SetMaster(PlayerId(8));
  b.Update();
  a.Update();
  EXPECT_EQ(DirtyCells(a.world), 0);
  EXPECT_EQ(DirtyCells(b.world), 0);
}

TEST(ChangedRows, ASenderThatMovesToAnotherThreadSendsWhatTheOldOneLogged) {
  CellWorld w;
  w.Cell(1900).SetMaster(PlayerId(7));  // logged on this thread
  std::thread([&] { w.Update(); }).join();
  EXPECT_EQ(DirtyCells(w.world), 0);
  // This thread's log is no longer read: a change here only counts.
  w.Cell(1901).SetMaster(PlayerId(7));
  std::thread([&] { w.Update(); }).join();
  EXPECT_EQ(DirtyCells(w.world), 0);
  w.Cell(1902).SetMaster(PlayerId(7));
  w.Update();
  EXPECT_EQ(DirtyCells(w.world), 0);
}

TEST(ChangedRows, ARowLeftDirtyInAnUnsentScopeIsSentWhenItsScopeIs) {
  CellWorld w;
  const Entity scope = w.world.Make(NetworkId(5000, PlayerId::Server), PlayerId::Server);
  w.entities[1950].AddComponent(InScopeComponent{scope});
  w.Update();
  w.Cell(1950).SetMaster(PlayerId(7));
  w.Update();  // the world only: the scope's entity waits
  EXPECT_EQ(w.Sent(), 0u);
  EXPECT_EQ(DirtyCells(w.world), 1);
  w.Update();
  EXPECT_EQ(DirtyCells(w.world), 1);
  w.harness->Sender().contexts = {SendContext{}, SendContext::FromArea(scope)};
  w.Update();
  EXPECT_GT(w.Sent(), 0u);
  EXPECT_EQ(DirtyCells(w.world), 0);
}

// A write through an address handed out goes out in the update after it for
// as long as the address is good: a chunk's to the end of the update that
// lent it, a slot's until its column is resized. After that the walk reads
// only the noted rows again. Row i of the column is entity i's.
TEST(ChangedRows, AWriteThroughAHandedOutAddressIsSentWhileTheAddressIsGood) {
  struct Case {
    const char* name;
    // Hands an address out and writes through it, updating in between.
    std::function<void(CellWorld&)> write;
    std::uint64_t whole_looks;  // of the walk, from the hand-out on
  };
  const Case cases[] = {
      {"a chunk written in its callback", [](CellWorld& w) { LentChunk::Query(w.world, 1720); }, 2},
      {"a chunk written after its callback",
       [](CellWorld& w) {
         LentChunk::Query(w.world);
         WriteRaw(LentChunk::column + 1721, PlayerId(9));
       },
       2},
      {"a chunk written after the update's look",
       [](CellWorld& w) {
         LentChunk::Query(w.world);
         w.Update();
         WriteRaw(LentChunk::column + 1722, PlayerId(9));
       },
       2},
      {"a slot written updates later",
       [](CellWorld& w) {
         CellScopeComponent* slot = w.Slot(1723);
         for (int i = 0; i < 5; ++i) w.Update();
         WriteRaw(slot, PlayerId(9));
       },
       0},
      // The column is large enough to grow in place: its rows stay where
      // they were, and the hold's last note is all that reads the write.
      {"a slot written just before its column grows",
       [](CellWorld& w) {
         CellScopeComponent* slot = w.Slot(1724);
         w.Update();
         const CellScopeComponent* column = w.Heap().Components();
         WriteRaw(slot, PlayerId(9));
         for (std::uint32_t s = 0; s < 3000; ++s)
           w.world.Make(NetworkId(30000 + s, PlayerId::Server), PlayerId::Server, CellScopeComponent{});
         ASSERT_EQ(w.Heap().Components(), column) << "the column moved: every row is read anyway";
         ASSERT_EQ(w.Heap().ChangedRows()->HeldCount(), 0);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CellWorld w;
    const std::uint64_t before = w.WholeLooks();
    c.write(w);
    ASSERT_EQ(DirtyCells(w.world), 1);
    w.Update();
    EXPECT_GT(w.Sent(), 0u);
    EXPECT_EQ(DirtyCells(w.world), 0);
    for (int i = 0; i < 3; ++i) w.Update();
    EXPECT_EQ(w.Sent(), 0u);
    EXPECT_EQ(w.WholeLooks() - before, c.whole_looks);
  }
}

// A slot's row is read at every look until the column is resized, and no
// longer once it has been: the resize's move is read once, then the notes.
TEST(ChangedRows, ASlotsRowIsHeldUntilItsColumnIsResized) {
  CellWorld w;
  CellScopeComponent* slot = w.Slot(1730);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) w.Update();
    WriteRaw(slot, PlayerId(static_cast<std::uint16_t>(10 + round)));
    w.Update();
    EXPECT_EQ(DirtyCells(w.world), 0) << round;
  }
  EXPECT_EQ(w.Heap().ChangedRows()->HeldCount(), 1);
  for (std::uint32_t s = 0; s < 3000; ++s)
    w.world.Make(NetworkId(20000 + s, PlayerId::Server), PlayerId::Server, CellScopeComponent{});
  EXPECT_EQ(w.Heap().ChangedRows()->HeldCount(), 0);
  w.Update();
  const std::uint64_t whole = w.WholeLooks();
  w.Cell(1731).SetMaster(PlayerId(7));
  w.Update();
  EXPECT_EQ(DirtyCells(w.world), 0);
  EXPECT_EQ(w.WholeLooks(), whole);
}

// A row already held is handed out again without the hold's lock, which a
// look or a new hold on another thread may have.
TEST(ChangedRows, AHeldRowIsHandedOutAgainWithoutTheHoldLock) {
  CellWorld w;
  CellScopeComponent* slot = w.Slot(1740);
  std::unique_lock lock(w.Heap().ChangedRows()->held_mutex);
  auto again = std::async(std::launch::async, [&] { return w.Slot(1740); });
  const std::future_status status = again.wait_for(std::chrono::seconds(10));
  lock.unlock();
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_EQ(again.get(), slot);
  EXPECT_EQ(w.Heap().ChangedRows()->HeldCount(), 1);
}

// A look at every row asks for rows in blocks: every changed row is met once,
// in order, at a block's edges and in the rows past the last whole block.
TEST(ChangedRows, ALookAtEveryRowMeetsEachChangedRowOnceInOrder) {
  using Reader = kelpie::engine::ecs::ChangedRowReader<CellScopeComponent>;
  constexpr int kBlock = Reader::kScanBlock;
  const struct {
    int count;
    std::vector<int> changed;
  } cases[] = {
      {0, {}},
      {1, {0}},
      {kBlock - 1, {0, kBlock - 2}},
      {kBlock, {kBlock - 1}},
      {kBlock + 1, {kBlock - 1, kBlock}},
      {3 * kBlock + 5, {0, kBlock, 2 * kBlock - 1, 3 * kBlock, 3 * kBlock + 4}},
      {4 * kBlock, {}},
  };
  for (const auto& c : cases) {
    std::vector<bool> is_changed(static_cast<std::size_t>(c.count), false);
    for (const int row : c.changed) is_changed[static_cast<std::size_t>(row)] = true;
    std::vector<int> met;
    Reader::ForEachOfAll(
        c.count, [&](int row) { return static_cast<bool>(is_changed[static_cast<std::size_t>(row)]); },
        [&](int row) { met.push_back(row); });
    EXPECT_EQ(met, c.changed) << "of " << c.count << " rows";
  }
}
