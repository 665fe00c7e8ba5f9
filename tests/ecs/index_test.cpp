#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "EcsTestTypes.hpp"

namespace ecs_test {
namespace {

class IndexTest : public StoreTest {
 protected:
  ValueStructIndex<PlayerOf, PlayerKey>& Index() { return IndexExtensions::ComponentIndex<PlayerOf>(store_); }
  std::vector<int> IdsOf(std::uint16_t player) {
    auto found = Index()[PlayerKey{player}];
    std::vector<int> ids(found.Ids().begin(), found.Ids().end());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::uint32_t Bit() { return Index().IndexBit(); }
};

TEST_F(IndexTest, IndexedTypesHaveTheLowestStructIndexes) {
  EXPECT_TRUE(StructInfo<PlayerOf>::IsIndexed());
  EXPECT_FALSE(StructInfo<Pos>::IsIndexed());
  int highest_indexed = 0, lowest_plain = 1 << 20;
  for (int si = 1; si < schema_.MaxStructIndex(); ++si) {
    if (schema_.ComponentByIndex(si)->IsIndexed())
      highest_indexed = std::max(highest_indexed, si);
    else
      lowest_plain = std::min(lowest_plain, si);
  }
  EXPECT_LT(highest_indexed, lowest_plain);
  EXPECT_TRUE(schema_.IndexedComponentTypes().Has(StructInfo<PlayerOf>::Index()));
}

// Many entities under one value, removed from the middle, the ends and
// across pool sizes: each removal finds its entity, the rest stay listed.
TEST_F(IndexTest, ManyIdsUnderOneValueStayFoundThroughRemovalsAndPoolMoves) {
  std::vector<Entity> entities;
  std::vector<int> expected;
  for (int i = 0; i < 300; ++i) {
    entities.push_back(store_.CreateEntity(PlayerOf{PlayerKey{9}}));
    expected.push_back(entities.back().Id());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(IdsOf(9), expected);
  // Every third, then from the front, then from the back, down to one.
  for (std::size_t i = 0; i < entities.size(); i += 3) {
    expected.erase(std::find(expected.begin(), expected.end(), entities[i].Id()));
    store_.DeleteEntity(entities[i].Id());
    ASSERT_EQ(IdsOf(9), expected) << "after deleting " << i;
  }
  for (std::size_t i = 1; i < entities.size(); i += 3) {
    expected.erase(std::find(expected.begin(), expected.end(), entities[i].Id()));
    entities[i].AddComponent(PlayerOf{PlayerKey{10}});  // moves to another value
    ASSERT_EQ(IdsOf(9), expected) << "after moving " << i;
  }
  for (std::size_t i = entities.size(); i-- > 2;) {
    if (i % 3 != 2) continue;
    expected.erase(std::find(expected.begin(), expected.end(), entities[i].Id()));
    store_.DeleteEntity(entities[i].Id());
    ASSERT_EQ(IdsOf(9), expected) << "after deleting " << i;
  }
  EXPECT_EQ(IdsOf(9), std::vector<int>{});
  EXPECT_EQ(IdsOf(10).size(), 100u);
  // A second add of the same value files nothing twice.
  entities[1].AddComponent(PlayerOf{PlayerKey{10}});
  EXPECT_EQ(IdsOf(10).size(), 100u);
}

TEST_F(IndexTest, UpkeepOnAddUpdateAndDelete) {
  Entity a = store_.CreateEntity(PlayerOf{PlayerKey{1}});
  Entity b = store_.CreateEntity(Pos{});
  b.AddComponent(PlayerOf{PlayerKey{1}});  // add through a move
  Entity c = store_.Batch().Add(PlayerOf{PlayerKey{2}}).CreateEntity();
  EXPECT_EQ(IdsOf(1), (std::vector<int>{a.Id(), b.Id()}));
  EXPECT_EQ(IdsOf(2), (std::vector<int>{c.Id()}));
  EXPECT_EQ(Index().Count(), 2);
  EXPECT_TRUE(store_.GetNode(a.Id()).index_bits & Bit());

  a.AddComponent(PlayerOf{PlayerKey{2}});  // overwrite: update
  EXPECT_EQ(IdsOf(1), (std::vector<int>{b.Id()}));
  EXPECT_EQ(IdsOf(2), (std::vector<int>{a.Id(), c.Id()}));

  EntityExtensions::Set(b, PlayerOf{PlayerKey{3}});
  EXPECT_EQ(IdsOf(1), std::vector<int>{});
  EXPECT_EQ(IdsOf(3), (std::vector<int>{b.Id()}));
  EXPECT_EQ(Index().Count(), 2);  // value 1 left the map

  // An add that moves the entity to another archetype while it keeps the type.
  EntityExtensions::Add(b, PlayerOf{PlayerKey{4}}, Vel{});
  EXPECT_EQ(IdsOf(3), std::vector<int>{});
  EXPECT_EQ(IdsOf(4), (std::vector<int>{b.Id()}));

  c.DeleteEntity();
  EXPECT_EQ(IdsOf(2), (std::vector<int>{a.Id()}));
  b.RemoveComponent<PlayerOf>();
  EXPECT_EQ(IdsOf(4), std::vector<int>{});
  EXPECT_FALSE(store_.GetNode(b.Id()).index_bits & Bit());
  b.DeleteEntity();  // no longer in the index: nothing to visit
  a.DeleteEntity();
  EXPECT_EQ(Index().Count(), 0);
}

// A creating handler's value set in place is what the index files and what
// the creation's listeners read, through a batch and through the typed
// creation; no component change is raised, and a reused batch keeps the
// value it holds for the next entity.
TEST_F(IndexTest, ValueSetWhileCreatingIsFiledOnce) {
  std::uint16_t next = 10;
  auto creating =
      store_.OnEntityCreating.Add([&](Entity e) { e.GetComponent<PlayerOf>().player = PlayerKey{next++}; });
  std::vector<std::uint16_t> announced;
  auto created = store_.OnEntityCreate.Add(
      [&](Entity e) { announced.push_back(e.GetComponent<PlayerOf>().player.value); });
  int changes = 0;
  auto changed = store_.OnComponentAdded.Add([&](const ComponentChanged&) { ++changes; });

  CreateEntityBatch& batch = store_.Batch(false);
  batch.Add(PlayerOf{PlayerKey{1}});
  const Entity a = batch.CreateEntity();
  const Entity b = batch.CreateEntity();
  store_.ReturnBatch(batch);
  const Entity c = store_.CreateEntity(PlayerOf{PlayerKey{1}}, Pos{});

  EXPECT_EQ(IdsOf(1), std::vector<int>{});
  EXPECT_EQ(IdsOf(10), std::vector<int>{a.Id()});
  EXPECT_EQ(IdsOf(11), std::vector<int>{b.Id()});
  EXPECT_EQ(IdsOf(12), std::vector<int>{c.Id()});
  EXPECT_EQ(announced, (std::vector<std::uint16_t>{10, 11, 12}));
  EXPECT_EQ(changes, 0);
  store_.OnEntityCreating.Remove(creating);
  store_.OnEntityCreate.Remove(created);
  store_.OnComponentAdded.Remove(changed);
  // Deletion finds each under the value it was filed with.
  for (Entity e : {a, b, c}) e.DeleteEntity();
  EXPECT_EQ(Index().Count(), 0);
}

TEST_F(IndexTest, SameValueUpdateLeavesTheIndexAlone) {
  Entity a = store_.CreateEntity(PlayerOf{PlayerKey{5}});
  Index().ClearModified();
  EntityExtensions::Set(a, PlayerOf{PlayerKey{5}, 99});
  EXPECT_FALSE(Index().Modified());
  EXPECT_EQ(IdsOf(5), (std::vector<int>{a.Id()}));
}

// Counted: a value's first entity and its last one leaving, by every way out
// (removal, value change, deletion); not a second entity under a value.
TEST_F(IndexTest, ValueSetChangesCountValuesComingAndGoing) {
  const std::uint64_t start = Index().ValueSetChanges();
  auto changes = [&] { return Index().ValueSetChanges() - start; };
  Entity a = store_.CreateEntity(PlayerOf{PlayerKey{7}});
  EXPECT_EQ(changes(), 1u);
  Entity b = store_.CreateEntity(PlayerOf{PlayerKey{7}});
  EXPECT_EQ(changes(), 1u);
  EntityExtensions::Set(b, PlayerOf{PlayerKey{8}});  // 7 keeps a, 8 is new
  EXPECT_EQ(changes(), 2u);
  b.RemoveComponent<PlayerOf>();  // 8 goes
  EXPECT_EQ(changes(), 3u);
  a.DeleteEntity();  // 7 goes
  EXPECT_EQ(changes(), 4u);
  b.DeleteEntity();  // in no value: nothing
  EXPECT_EQ(changes(), 4u);
}

TEST_F(IndexTest, ValueChangedInPlaceFailsTheDeletion) {
  Entity a = store_.CreateEntity(PlayerOf{PlayerKey{6}});
  a.GetComponent<PlayerOf>().player = PlayerKey{60};  // bypasses the index
  try {
    a.DeleteEntity();
    FAIL() << "deletion did not fail";
  } catch (const halvern::InvalidOperationException& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("Indexed value of 'PlayerOf' not found. Reason: indexed values MUST NOT "
                                    "be changed.",
                                    0),
        0u);
  }
  EXPECT_EQ(IdsOf(6), (std::vector<int>{a.Id()}));  // index left as it was
  EXPECT_TRUE(store_.GetNode(a.Id()).index_bits & Bit());
  a.GetComponent<PlayerOf>().player = PlayerKey{6};
  a.DeleteEntity();
  EXPECT_EQ(Index().Count(), 0);
}

TEST_F(IndexTest, ManyIdsUnderOneValueMoveThroughPools) {
  std::vector<Entity> made;
  for (int i = 0; i < 40; ++i) made.push_back(store_.CreateEntity(PlayerOf{PlayerKey{9}}));
  EXPECT_EQ(IdsOf(9).size(), 40u);
  for (int i = 0; i < 40; i += 2) made[i].DeleteEntity();
  std::vector<int> expect;
  for (int i = 1; i < 40; i += 2) expect.push_back(made[i].Id());
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(IdsOf(9), expect);
}

TEST_F(IndexTest, IncomingLinksAndNullValues) {
  Entity scope = store_.CreateEntity(Pos{});
  Entity other = store_.CreateEntity(Pos{});
  Entity x = store_.CreateEntity(LinkTo{scope});
  Entity y = store_.CreateEntity(LinkTo{scope});
  store_.CreateEntity(LinkTo{other});
  auto links = IndexExtensions::GetIncomingLinks<LinkTo>(scope);
  ASSERT_EQ(links.Count(), 2);
  std::vector<int> ids{links[0].Id(), links[1].Id()};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{x.Id(), y.Id()}));

  auto& unique = IndexExtensions::ComponentIndex<UniqueEntity>(store_);
  Entity named = store_.CreateEntity(UniqueEntity{"door-1"});
  Entity unnamed = store_.CreateEntity(UniqueEntity{});
  EXPECT_EQ(unique.Count(), 2);
  EXPECT_EQ(unique["door-1"][0], named);
  EXPECT_EQ(unique.NullValueEntities().Count(), 1);
  unnamed.DeleteEntity();  // leaves the null list as well
  EXPECT_EQ(unique.NullValueEntities().Count(), 0);
  EXPECT_EQ(unique.Count(), 1);
}

TEST_F(IndexTest, SingleIdReadsUseTheScratchRing) {
  Entity a = store_.CreateEntity(PlayerOf{PlayerKey{11}});
  auto first = Index()[PlayerKey{11}];
  const int* slot = first.Ids().data();
  for (int i = 0; i < 31; ++i) (void)Index()[PlayerKey{11}];
  auto again = Index()[PlayerKey{11}];
  EXPECT_EQ(again.Ids().data(), slot);  // 32 slots later the ring comes round
  EXPECT_EQ(again[0], a);
}

TEST(IdArrayTest, AddAndRemoveKeepTheIdsAndPools) {
  IdArrayHeap heap;
  IdArray ids;
  for (int i = 1; i <= 9; ++i) IdArrayExtensions::Add(ids, i * 10, heap);
  EXPECT_EQ(ids.count, 9);
  EXPECT_EQ(heap.GetPool(4).InUse(), 1);  // 9 ids: runs of 16
  EXPECT_EQ(heap.GetPool(3).InUse(), 0);
  auto run = IdArrayExtensions::RunIds(ids, heap);
  EXPECT_EQ(std::vector<int>(run.begin(), run.end()), (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90}));

  IdArrayExtensions::RemoveAt(ids, 0, heap, false);  // 8 ids fit runs of 8, order kept
  run = IdArrayExtensions::RunIds(ids, heap);
  EXPECT_EQ(std::vector<int>(run.begin(), run.end()), (std::vector<int>{20, 30, 40, 50, 60, 70, 80, 90}));
  EXPECT_EQ(heap.GetPool(4).InUse(), 0);
  IdArrayExtensions::RemoveAt(ids, 1, heap, false);  // last id takes the place
  run = IdArrayExtensions::RunIds(ids, heap);
  EXPECT_EQ(std::vector<int>(run.begin(), run.end()), (std::vector<int>{20, 90, 40, 50, 60, 70, 80}));
  IdArrayExtensions::RemoveAt(ids, 1, heap, true);
  run = IdArrayExtensions::RunIds(ids, heap);
  EXPECT_EQ(std::vector<int>(run.begin(), run.end()), (std::vector<int>{20, 40, 50, 60, 70, 80}));
  while (ids.count > 2) IdArrayExtensions::RemoveAt(ids, 0, heap, false);
  IdArrayExtensions::RemoveAt(ids, 0, heap, false);
  EXPECT_EQ(ids.count, 1);  // inline again
  EXPECT_EQ(heap.GetPool(1).InUse(), 0);
  EXPECT_THROW(IdArrayExtensions::RemoveAt(ids, 1, heap, false), halvern::IndexOutOfRangeException);
  IdArrayExtensions::RemoveAt(ids, 0, heap, false);
  EXPECT_EQ(ids, IdArray{});
}

}  // namespace
}  // namespace ecs_test
