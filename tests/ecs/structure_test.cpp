/*
 * Checks how entity rows are stored, moved and released as entities and their components come and
 * go. The first tests read capacities, column lengths and raw array addresses straight from the
 * archetype, so they pin the growth and shrink policy as well as the stored values. Most of them
 * give the n-th entity the value n, which makes a lost or misplaced row show up as a wrong number.
 * The later tests cover what sits on top of that storage: handles, events, creation batches,
 * command buffers and the parent and child tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "EcsTestTypes.hpp"

namespace ecs_test {
namespace {

// Capacity starts at 512 and doubles when an addition finds no free row. The shrink threshold is a
// quarter of the capacity, or -1 when that quarter is below 512, so the smallest capacity that can
// shrink is 2048.
TEST_F(StoreTest, ArchetypeGrowsAndShrinks) {
  std::vector<Entity> made;
  for (int i = 0; i < 512; ++i) made.push_back(store_.CreateEntity(Health{i}));
  Archetype& a = made[0].GetArchetype();
  EXPECT_EQ(a.Capacity(), 512);
  EXPECT_EQ(a.ShrinkThreshold(), -1);
  made.push_back(store_.CreateEntity(Health{512}));
  EXPECT_EQ(a.Capacity(), 1024);
  EXPECT_EQ(a.ShrinkThreshold(), -1);  // 256 is below 512
  // This brings the count to 2049, one past a full 2048, so the last addition is the one that
  // doubles the capacity to 4096 and sets the threshold to 4096 / 4 = 1024.
  for (int i = 513; i < 2049; ++i) made.push_back(store_.CreateEntity(Health{i}));
  EXPECT_EQ(a.Capacity(), 4096);
  EXPECT_EQ(a.ShrinkThreshold(), 1024);
  EXPECT_EQ(a.TypedHeap<Health>()->ComponentsLength(), 4096);
  // Deleting down to 1024 halves the capacity; the values survive.
  while (store_.Count() > 1024) {
    // Deleting from the back never moves another row, so made[i] still holds value i when the
    // survivors are compared below.
    made.back().DeleteEntity();
    made.pop_back();
  }
  EXPECT_EQ(a.Capacity(), 2048);
  EXPECT_EQ(a.ShrinkThreshold(), 512);
  for (int i = 0; i < 1024; ++i) EXPECT_EQ(made[i].GetComponent<Health>().hp, i);
  // With shrinking switched off the count falls to 10, far below the threshold of 512, and the
  // capacity has to stay at 2048.
  store_.SetShrinkArchetypes(false);
  while (store_.Count() > 10) {
    made.back().DeleteEntity();
    made.pop_back();
  }
  EXPECT_EQ(a.Capacity(), 2048);
}

// A full archetype's growth is spread over the additions before it: from
// half the capacity on, each addition grows at most one column ahead, the
// addition that finds it full grows none, and every value survives.
TEST_F(StoreTest, ArchetypeGrowthIsSpreadOverTheAdditionsBeforeIt) {
  std::vector<Entity> made;
  // Counts the columns that are already longer than the archetype's capacity, meaning those grown
  // ahead of the addition that will need the room.
  auto grown = [&](const Archetype& a) {
    int n = 0;
    for (const auto& heap : a.Heaps()) n += heap->ComponentsLength() > a.Capacity() ? 1 : 0;
    return n;
  };
  made.push_back(store_.CreateEntity(Pos{0, 0}, Vel{0, 0}, Health{0}));
  Archetype& a = made[0].GetArchetype();
  ASSERT_EQ(a.Heaps().size(), 3u);
  // The two rounds fill capacity 512 and then 1024, which leaves the archetype at 2048 for the
  // shrink check at the end.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int capacity = a.Capacity();
    int before = grown(a);
    EXPECT_EQ(before, 0);
    while (static_cast<int>(made.size()) < capacity) {
      const int i = static_cast<int>(made.size());
      made.push_back(store_.CreateEntity(Pos{float(i), 0}, Vel{0, float(i)}, Health{i}));
      const int now = grown(a);
      ASSERT_LE(now - before, 1) << "at " << i;
      before = now;
      ASSERT_EQ(a.Capacity(), capacity);
    }
    EXPECT_EQ(before, 3);  // every column grown before the archetype is full
    const int i = static_cast<int>(made.size());
    made.push_back(store_.CreateEntity(Pos{float(i), 0}, Vel{0, float(i)}, Health{i}));
    EXPECT_EQ(a.Capacity(), 2 * capacity);
    // Doubling the capacity catches up with the columns grown ahead: their length now equals it,
    // so none counts as ahead any more and the next round starts from zero.
    EXPECT_EQ(grown(a), 0);
    for (const auto& heap : a.Heaps()) EXPECT_EQ(heap->ComponentsLength(), 2 * capacity);
  }
  for (int i = 0; i < static_cast<int>(made.size()); ++i) {
    ASSERT_EQ(made[i].GetComponent<Pos>().x, float(i));
    ASSERT_EQ(made[i].GetComponent<Vel>().dy, float(i));
    ASSERT_EQ(made[i].GetComponent<Health>().hp, i);
  }
  // Shrinking from a half-grown archetype brings every column to the new capacity.
  while (grown(a) == 0 && a.EntityCount() < a.Capacity()) {
    const int i = static_cast<int>(made.size());
    made.push_back(store_.CreateEntity(Pos{float(i), 0}, Vel{0, float(i)}, Health{i}));
  }
  // The loop above stops at the first column grown to 4096 while the others still have 2048 rows.
  // Without that uneven state the shrink below would not show that columns of different lengths
  // end up equal.
  ASSERT_GT(grown(a), 0);
  // The capacity drops to 1024 once the count reaches the threshold of 2048 / 4 = 512, so at least
  // 512 entities are left to compare.
  while (a.Capacity() == 2048) {
    made.back().DeleteEntity();
    made.pop_back();
  }
  EXPECT_EQ(a.Capacity(), 1024);
  for (const auto& heap : a.Heaps()) EXPECT_EQ(heap->ComponentsLength(), 1024);
  for (int i = 0; i < static_cast<int>(made.size()); ++i) ASSERT_EQ(made[i].GetComponent<Health>().hp, i);
}

// Every column's growth (the ids' too) moves it into a block zeroed over the
// additions before it, a share each, so no one addition writes a whole fresh
// column.
TEST_F(StoreTest, AColumnGrowsIntoABlockMadeReadyBeforeIt) {
  std::vector<Entity> made;
  made.push_back(store_.CreateEntity(Pos{0, 0}, Vel{0, 0}, Health{0}));
  Archetype& a = made[0].GetArchetype();
  const int capacity = a.Capacity();
  // The id column is not among the heaps, so its growth is recognised by a changed address. The
  // starting address is captured by value when the lambda is made, which lets the id column add at
  // most one to the result.
  auto grown = [&, ids = a.EntityIds()] {
    int n = a.EntityIds() != ids ? 1 : 0;
    for (const auto& heap : a.Heaps()) n += heap->ComponentsLength() > a.Capacity() ? 1 : 0;
    return n;
  };
  std::size_t largest_share = 0, ready_at_growth = 0;
  int growths = 0;
  while (static_cast<int>(made.size()) < capacity) {
    const int i = static_cast<int>(made.size());
    // Both readings must come before the addition. A growth moves the column into the readied
    // block, so a reading taken afterwards would no longer tell how much had been prepared for it.
    const std::size_t ready_before = a.ReadiedBytes();
    const int grown_before = grown();
    made.push_back(store_.CreateEntity(Pos{float(i), 0}, Vel{0, float(i)}, Health{i}));
    if (grown() > grown_before) {
      ++growths;
      ready_at_growth = std::max(ready_at_growth, ready_before);
      EXPECT_GT(ready_before, 0u) << "a heap grew into nothing made ahead, at " << i;
    } else if (a.ReadiedBytes() > ready_before) {
      // An addition that grows nothing but raises the readied total has prepared one share, and
      // the rise is the size of that share.
      largest_share = std::max(largest_share, a.ReadiedBytes() - ready_before);
    }
  }
  // Three component columns and the id column, each grown once before the archetype is full.
  EXPECT_EQ(growths, 4);
  // The largest column (8 bytes a row at twice the capacity) over the ~51
  // additions it has: a share each, far under a whole column.
  const std::size_t column = 2 * static_cast<std::size_t>(capacity) * sizeof(Pos);
  // At capacity 512 the Pos column needs 2 * 512 * 8 = 8192 bytes. Some growth must therefore have
  // had more than 4096 bytes ready, while no single share may exceed 512; an even split over 51
  // additions is about 161 bytes.
  EXPECT_GT(ready_at_growth, column / 2);
  EXPECT_LE(largest_share, column / 16);
  made.push_back(store_.CreateEntity(Pos{1, 0}, Vel{0, 1}, Health{capacity}));
  EXPECT_EQ(a.Capacity(), 2 * capacity);
  for (int i = 0; i < capacity; ++i) {
    ASSERT_EQ(made[i].GetComponent<Pos>().x, float(i));
    ASSERT_EQ(made[i].GetComponent<Vel>().dy, float(i));
    ASSERT_EQ(made[i].GetComponent<Health>().hp, i);
  }
}

// Columns that reached the mapped size keep their pages when the archetype
// empties and shrinks: filling it again grows every column inside them, at
// the same address throughout, instead of moving into a block made ready
// elsewhere and mapping (and faulting in) fresh pages at the next mapped
// growth, round after round.
TEST_F(StoreTest, ColumnsKeepTheirPagesAcrossAnEmptyingAndARefill) {
  constexpr int kRows = 1 << 17;  // the columns grow to 2^18 rows: 1 and 2 MiB, mapped
  Entity first = store_.CreateEntity(Pos{0, 0}, Vel{0, 0}, Health{0});
  Archetype& a = first.GetArchetype();
  // The value comes from the current count, so row i holds value i after every fill without
  // keeping a list of handles.
  auto fill = [&] {
    while (a.EntityCount() < kRows) {
      const int i = a.EntityCount();
      store_.CreateEntity(Pos{float(i), 0}, Vel{0, float(i)}, Health{i});
    }
  };
  auto empty = [&] {
    // Count and id array are read again on each pass because a deletion can shrink the archetype.
    // Taking the last row each time means no other row has to move.
    for (int count; (count = a.EntityCount()) > 0;) store_.DeleteEntity(a.EntityIds()[count - 1]);
  };
  auto columns = [&] {
    // The id array goes first, so heap k is found at index k + 1; in_place below relies on the
    // same order.
    std::vector<const void*> arrays{a.EntityIds()};
    for (const auto& heap : a.Heaps()) arrays.push_back(heap->RawData());
    return arrays;
  };
  fill();
  // Doubling from 512 reaches exactly 2^17 here, so the archetype is full and its columns have
  // already grown ahead to 2^18 rows. The addresses recorded next are those of the longer columns.
  const int capacity = a.Capacity();
  const std::vector<const void*> mapped = columns();
  auto in_place = [&] {
    if (a.EntityIds() != mapped[0]) return false;
    for (std::size_t k = 0; k < a.Heaps().size(); ++k)
      if (a.Heaps()[k]->RawData() != mapped[k + 1]) return false;
    return true;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    empty();
    // The bound is 131072 / 64 = 2048, so the emptied archetype must have shrunk below 2048 rows.
    // The addresses must nevertheless be the ones recorded when it was full.
    ASSERT_LT(a.Capacity(), capacity / 64);  // shrunk to a size class of the C heap
    ASSERT_EQ(columns(), mapped);
    while (a.EntityCount() < kRows) {
      const int i = a.EntityCount();
      store_.CreateEntity(Pos{float(i), 0}, Vel{0, float(i)}, Health{i});
      // This runs for each of the 131072 additions, so it compares addresses without building a
      // vector. The full comparison is made only after a mismatch, to print which address differs.
      if (!in_place()) {
        ASSERT_EQ(columns(), mapped) << "a column moved out of its pages at " << i << " of capacity "
                                     << a.Capacity();
      }
    }
    EXPECT_EQ(a.Capacity(), capacity);
    // A stride of 4099 samples 32 rows spread over the whole column. The entity is looked up
    // through the id stored in the row, which checks the id column along with the values.
    for (int i = 0; i < kRows; i += 4099) {
      const Entity e = store_.GetEntityById(a.EntityIds()[i]);
      ASSERT_EQ(e.GetComponent<Pos>().x, float(i));
      ASSERT_EQ(e.GetComponent<Vel>().dy, float(i));
      ASSERT_EQ(e.GetComponent<Health>().hp, i);
    }
  }
}

// A resize clears only rows that something wrote (the rest are untouched
// pages), so it must know every row written: removals leave their last rows
// behind past the count. Through growth with removals amid it, shrinks and a
// refill into the pages kept, every column reads zero past the count once
// resized, and walks see every value.
TEST_F(StoreTest, ResizedColumnsReadZeroPastTheCountThroughRemovals) {
  std::vector<Entity> alive;
  // Numbering starts at 1 so that every row written has non-zero bytes in each component. A row
  // holding only zeros could be left behind without the check noticing.
  int next = 1;
  auto make = [&] {
    const int k = next++;
    alive.push_back(store_.CreateEntity(Pos{float(k), 1}, Vel{2, float(k)}, Health{k}));
  };
  // Out of the middle: the last entity moves into the gap.
  auto remove = [&] {
    // The list repeats what the archetype does: the last entry fills the gap and the end is cut
    // off. Removing from a third of the way in makes nearly every removal move a row.
    const std::size_t at = alive.size() / 3;
    alive[at].DeleteEntity();
    alive[at] = alive.back();
    alive.pop_back();
  };
  make();
  Archetype& a = alive[0].GetArchetype();
  // Looks at the raw bytes from the first unused row up to the given length. With 333 entities,
  // 8-byte rows and a length of 1024, that is bytes 2664 to 8191.
  auto zero_past_count = [&](const void* rows, std::size_t row_size, int length) {
    const auto* bytes = static_cast<const unsigned char*>(rows);
    return std::all_of(bytes + static_cast<std::size_t>(a.EntityCount()) * row_size,
                       bytes + static_cast<std::size_t>(length) * row_size,
                       [](unsigned char b) { return b == 0; });
  };
  // The lengths start at zero, so the first check treats every heap as resized and examines it
  // once in its initial state.
  std::vector<int> lengths(a.Heaps().size());
  const int* ids = a.EntityIds();
  int resized = 0;
  auto check_resized = [&] {
    for (std::size_t h = 0; h < lengths.size(); ++h) {
      const StructHeap<>& heap = *a.Heaps()[h];
      // Only a heap whose length has changed is examined. Between resizes the rows past the count
      // may hold old values, because a removal does not clear the last row it leaves behind.
      if (heap.ComponentsLength() == lengths[h]) continue;
      lengths[h] = heap.ComponentsLength();
      ++resized;
      ASSERT_TRUE(zero_past_count(heap.RawData(), heap.ElementSize(), lengths[h]))
          << heap.ToString() << " at " << a.EntityCount();
    }
    if (a.EntityIds() != ids) {
      ids = a.EntityIds();
      ASSERT_TRUE(zero_past_count(ids, sizeof(int), a.Capacity())) << "ids at " << a.EntityCount();
    }
  };
  auto walk = [&] {
    int walked = 0;
    // Every component of an entity was made from the same number, so a row whose columns have come
    // apart shows as a mismatch. The count catches rows that were skipped or visited twice.
    store_.Query<Pos, Vel, Health>().ForEachEntity([&](Pos& p, Vel& v, Health& hp, Entity) {
      ++walked;
      EXPECT_EQ(p.x, float(hp.hp));
      EXPECT_EQ(v.dy, float(hp.hp));
    });
    ASSERT_EQ(walked, static_cast<int>(alive.size()));
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int burst_for = 0;
    while (a.Capacity() < 32768) {
      make();
      // An ASSERT inside a lambda only returns from that lambda. The wrapper is what ends the
      // test, instead of letting thousands of further additions repeat the same failure.
      ASSERT_NO_FATAL_FAILURE(check_resized());
      // The burst comes while columns are growing ahead, so written rows end up past the count. At
      // capacity 512 it starts at 409 entities and removes 76, leaving 333. burst_for allows one
      // burst per capacity; without it the count would be thrown back each time it reached four
      // fifths and the loop would never end.
      if (a.EntityCount() >= a.Capacity() * 4 / 5 && burst_for != a.Capacity()) {
        burst_for = a.Capacity();
        for (int k = a.Capacity() * 3 / 20; k > 0; --k) remove();
        ASSERT_NO_FATAL_FAILURE(check_resized());
      }
      // A walk visits every entity, so it is done only at intervals. The odd interval keeps the
      // walks from always falling on the same point of a capacity step.
      if (next % 1009 == 0) {
        ASSERT_NO_FATAL_FAILURE(walk());
      }
    }
    // Down through three shrinks, then grown again inside the pages kept.
    while (a.Capacity() > 4096) {
      remove();
      ASSERT_NO_FATAL_FAILURE(check_resized());
      if (alive.size() % 1009 == 0) {
        ASSERT_NO_FATAL_FAILURE(walk());
      }
    }
  }
  // Guards against the checks being skipped unnoticed. The first round accounts for 30: three
  // first sightings, six doublings of three heaps (18) and three shrinks of three heaps (9).
  // Passing 30 therefore needs resizes from the second round too.
  EXPECT_GT(resized, 30);
  ASSERT_NO_FATAL_FAILURE(walk());
}

// Three entities fill rows 0 to 2. Deleting the one in row 0 moves c there from row 2, and its
// node must be updated to the new row or its handle would read the wrong value; b keeps row 1.
TEST_F(StoreTest, DeletionMovesTheLastEntityIntoTheGap) {
  Entity a = store_.CreateEntity(Health{1});
  Entity b = store_.CreateEntity(Health{2});
  Entity c = store_.CreateEntity(Health{3});
  a.DeleteEntity();
  EXPECT_EQ(store_.GetNode(c.Id()).comp_index, 0);
  EXPECT_EQ(c.GetComponent<Health>().hp, 3);
  EXPECT_EQ(b.GetComponent<Health>().hp, 2);
  EXPECT_EQ(c.GetArchetype().EntityCount(), 2);
}

// Adds and removes reuse each archetype step; the rows must land in the
// arrays the archetypes hold now, after growing and shrinking replaced them.
TEST_F(StoreTest, ComponentMovesKeepEveryColumnAsArchetypesResize) {
  Entity root = store_.CreateEntity(Pos{-1, -2});
  Entity child = store_.CreateEntity(Pos{});
  store_.AddChild(root.Id(), child.Id());  // a column the heap copies itself
  std::vector<Entity> made;
  for (int i = 0; i < 1500; ++i) made.push_back(store_.CreateEntity(Pos{float(i), 1}, Vel{2, float(i)}));
  for (int round = 0; round < 2; ++round) {
    root.AddComponent(Health{round});
    // Adding the round number makes the values differ between rounds, so a row left over from the
    // first round cannot pass for a correct one in the second.
    for (int i = 0; i < 1500; ++i) made[i].AddComponent(Health{i + round});
    EXPECT_EQ(made[0].GetArchetype().Capacity(), 2048);
    // Taking Health from the even entities pulls rows out from between the odd ones, so both
    // archetypes have to close gaps and append rows while the values are followed.
    for (int i = 0; i < 1500; i += 2) EXPECT_TRUE(made[i].RemoveComponent<Health>());
    EXPECT_TRUE(root.RemoveComponent<Health>());
    for (int i = 0; i < 1500; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(made[i].GetComponent<Pos>().x, float(i));
      EXPECT_EQ(made[i].GetComponent<Vel>().dy, float(i));
      ASSERT_EQ(made[i].HasComponent<Health>(), i % 2 == 1);
      if (i % 2 == 1) {
        EXPECT_EQ(made[i].GetComponent<Health>().hp, i + round);
      }
    }
    // Brings the odd entities back as well, so the next round starts with all 1500 in one
    // archetype. Root is not counted there because its TreeNode puts it in a different one.
    for (int i = 1; i < 1500; i += 2) made[i].RemoveComponent<Health>();
    EXPECT_EQ(made[0].GetArchetype().EntityCount(), 1500);
  }
  EXPECT_EQ(root.GetComponent<Pos>().y, -2);
  // Root has moved four times by now, adding and removing Health in each round, and its child list
  // must have come along intact.
  auto ids = root.GetComponent<TreeNode>().GetChildIds();
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), std::vector<int>{child.Id()});
}

TEST_F(StoreTest, StaleAndDeletedHandles) {
  Entity a = store_.CreateEntity(Pos{1, 1});
  Entity copy = a;
  a.DeleteEntity();
  EXPECT_TRUE(copy.IsNull());
  const std::string text = "entity is null. id: " + std::to_string(a.Id());
  // Runs an operation on the dead handle and requires the null error with exactly this text. The
  // handle keeps its id after the deletion, which is how the message can still name it.
  auto expect_null = [&](auto&& op) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const NullReferenceException& e) {
      EXPECT_EQ(e.what(), text);
    }
  };
  expect_null([&] { copy.GetComponent<Pos>(); });
  expect_null([&] { copy.HasComponent<Pos>(); });
  expect_null([&] { copy.AddTag<TagA>(); });
  expect_null([&] { copy.AddComponent(Vel{}); });
  Entity b = store_.CreateEntity(Pos{2, 2});  // takes the freed id
  EXPECT_EQ(b.Id(), a.Id());
  // The id alone cannot tell the two entities apart. The differing revision is what keeps the old
  // handle null after its id has been given to a new entity.
  EXPECT_NE(b.Revision(), a.Revision());
  EXPECT_TRUE(copy.IsNull());
  EXPECT_FALSE(b.IsNull());
  EXPECT_NE(b, copy);
  EXPECT_FALSE(store_.DeleteEntity(-3));
  Entity none;
  EXPECT_TRUE(none.IsNull());
  EXPECT_EQ(none.ToString(), "null");
}

TEST_F(StoreTest, GetEntityByIdChecksTheRange) {
  Entity a = store_.CreateEntity();
  EXPECT_EQ(store_.GetEntityById(a.Id()), a);
  try {
    // NodeCount() is the first id out of range, since valid ids end at NodeCount() - 1. The Try
    // form below reports a bad id by returning false instead of throwing.
    store_.GetEntityById(store_.NodeCount());
    FAIL();
  } catch (const halvern::ArgumentException& e) {
    EXPECT_EQ(e.BareMessage(),
              "id: " + std::to_string(store_.NodeCount()) +
                  ". expect in [0, current max id: " + std::to_string(store_.NodeCount() - 1) + "]");
  }
  Entity out;
  EXPECT_FALSE(store_.TryGetEntityById(-1, out));
  EXPECT_TRUE(store_.TryGetEntityById(a.Id(), out));
}

// Set writes only to components the entity already has. Pos is present and so appears in the
// entity's own list, while the two absent types are named together in one error.
TEST_F(StoreTest, SetOnAMissingComponentNamesIt) {
  Entity a = store_.CreateEntity(Pos{});
  try {
    EntityExtensions::Set(a, Pos{}, Vel{}, Health{});
    FAIL();
  } catch (const MissingComponentException& e) {
    EXPECT_EQ(std::string(e.what()),
              "entity id: " + std::to_string(a.Id()) + "  [Pos] - missing: [Vel, Health]");
  }
}

TEST_F(StoreTest, EventsReportAddsUpdatesRemovesAndTags) {
  std::vector<std::pair<ComponentChangedAction, int>> seen;
  std::vector<int> stashed;
  auto t1 = store_.OnComponentAdded.Add([&](const ComponentChanged& c) {
    seen.emplace_back(c.action, c.struct_index);
    if (c.action == ComponentChangedAction::Update)
      stashed.push_back(static_cast<StructHeap<Health>*>(c.old_heap)->ComponentStash().hp);
  });
  auto t2 = store_.OnComponentRemoved.Add(
      [&](const ComponentChanged& c) { seen.emplace_back(c.action, c.struct_index); });
  int tag_events = 0;
  auto t3 = store_.OnTagsChanged.Add([&](const TagsChanged&) { ++tag_events; });
  std::vector<Entity> deleted;
  auto t4 = store_.OnEntityDelete.Add([&](Entity e) {
    deleted.push_back(e);
    EXPECT_EQ(e.GetComponent<Health>().hp, 5);  // still readable
  });
  // Creating the entity with Pos adds nothing to seen; the expected list starts with the later
  // addition of Health.
  Entity e = store_.CreateEntity(Pos{});
  e.AddComponent(Health{4});
  e.AddComponent(Health{5});
  e.AddTag<TagA>();
  e.RemoveComponent<Pos>();
  const int h = StructInfo<Health>::Index(), p = StructInfo<Pos>::Index();
  EXPECT_EQ(seen, (std::vector<std::pair<ComponentChangedAction, int>>{
                      {ComponentChangedAction::Add, h},
                      {ComponentChangedAction::Update, h},
                      {ComponentChangedAction::Remove, p},
                  }));
  EXPECT_EQ(stashed, std::vector<int>{4});
  EXPECT_EQ(tag_events, 1);
  e.DeleteEntity();
  EXPECT_EQ(deleted, std::vector<Entity>{e});
  // The handlers capture local variables by reference, while store_ belongs to the fixture and
  // outlives them, so they are removed before those variables go out of scope.
  store_.OnComponentAdded.Remove(t1);
  store_.OnComponentRemoved.Remove(t2);
  store_.OnTagsChanged.Remove(t3);
  store_.OnEntityDelete.Remove(t4);
}

TEST_F(StoreTest, BatchCreatesWithHeldValuesAndReturns) {
  // A batch built directly on the store keeps its components and tags after creating an entity and
  // can be used repeatedly. One taken from store_.Batch() goes back to the pool with its first
  // CreateEntity and refuses a second.
  CreateEntityBatch batch(store_);
  batch.Add(Pos{1, 2}).Add<Vel>().AddTag<TagB>();
  Entity a = batch.CreateEntity();
  Entity b = batch.CreateEntity();
  EXPECT_EQ(a.GetComponent<Pos>().y, 2);
  EXPECT_EQ(b.GetComponent<Pos>().x, 1);
  EXPECT_TRUE(b.HasTag<TagB>());
  EXPECT_EQ(&a.GetArchetype(), &b.GetArchetype());

  std::vector<Entity> created;
  auto token = store_.OnEntityCreate.Add([&](Entity e) { created.push_back(e); });
  CreateEntityBatch& pooled = store_.Batch();
  Entity c = pooled.Add(Health{3}).CreateEntity();
  EXPECT_EQ(created, std::vector<Entity>{c});
  EXPECT_TRUE(pooled.IsReturned());
  try {
    pooled.CreateEntity();
    FAIL();
  } catch (const BatchAlreadyReturnedException& e) {
    EXPECT_STREQ(e.what(), "batch already returned");
  }
  EXPECT_EQ(&store_.Batch(), &pooled);  // taken from the pool again, sets cleared
  EXPECT_FALSE(pooled.Contains<Health>());
  store_.OnEntityCreate.Remove(token);
}

// A batch stamped from another holds its sets and values and none of its
// own; refilled with other sets it finds their storage, and back with the
// first ones it finds the first storage again.
TEST_F(StoreTest, BatchAssignedFromAnotherCreatesItsEntities) {
  CreateEntityBatch prototype(store_);
  prototype.Add(Pos{1, 2}).Add(Health{7}).AddTag<TagA>();
  CreateEntityBatch batch(store_);
  batch.Add(Vel{3, 4}).AddTag<TagB>();
  const Entity a = batch.Assign(prototype).CreateEntity();
  EXPECT_EQ(a.GetComponent<Pos>().y, 2);
  EXPECT_EQ(a.GetComponent<Health>().hp, 7);
  EXPECT_TRUE(a.HasTag<TagA>());
  EXPECT_FALSE(a.HasComponent<Vel>());
  EXPECT_FALSE(a.HasTag<TagB>());

  batch.Get<Pos>().x = 9;  // the batch's copy, not the prototype's
  // The batch still holds the prototype's sets after the first creation, so this entity has Pos,
  // Health, Vel and TagA and lands in a different archetype from a.
  const Entity b = batch.Add(Vel{5, 6}).CreateEntity();
  EXPECT_EQ(b.GetComponent<Pos>().x, 9);
  EXPECT_EQ(b.GetComponent<Vel>().dy, 6);
  EXPECT_NE(&b.GetArchetype(), &a.GetArchetype());
  EXPECT_EQ(prototype.Get<Pos>().x, 1);

  batch.Clear();
  const Entity c = batch.Assign(prototype).CreateEntity();
  EXPECT_EQ(&c.GetArchetype(), &a.GetArchetype());
  EXPECT_EQ(c.GetComponent<Pos>().x, 1);
  EXPECT_EQ(a.GetArchetype().EntityCount(), 2);
}

// One playback scenario: record queues commands for an entity id, and check examines that entity
// after the buffer has been played back.
struct CommandCase {
  const char* name;
  std::function<void(CommandBuffer&, int id)> record;
  std::function<void(Entity)> check;
};

TEST_F(StoreTest, CommandBufferPlaysBackInRecordingOrder) {
  const CommandCase cases[] = {
      {"add then overwrite",
       [](CommandBuffer& b, int id) {
         b.AddComponent(id, Health{1});
         b.AddComponent(id, Health{2});
       },
       [](Entity e) { EXPECT_EQ(e.GetComponent<Health>().hp, 2); }},
      {"add then remove",
       [](CommandBuffer& b, int id) {
         b.AddComponent(id, Health{1});
         b.RemoveComponent<Health>(id);
       },
       [](Entity e) { EXPECT_FALSE(e.HasComponent<Health>()); }},
      {"remove then add",
       [](CommandBuffer& b, int id) {
         b.RemoveComponent<Health>(id);
         b.AddComponent(id, Health{3});
       },
       [](Entity e) { EXPECT_EQ(e.GetComponent<Health>().hp, 3); }},
      {"tag add, remove, add",
       [](CommandBuffer& b, int id) {
         b.AddTag<TagA>(id);
         // The last argument chooses the direction: 0 removes the tag and 1 adds it.
         b.ChangeTag(id, TagInfo<TagA>::Index(), 0);
         b.ChangeTag(id, TagInfo<TagB>::Index(), 1);
       },
       [](Entity e) {
         EXPECT_FALSE(e.HasTag<TagA>());
         EXPECT_TRUE(e.HasTag<TagB>());
       }},
      {"delete then add is skipped",
       [](CommandBuffer& b, int id) {
         // Once the first command has deleted the entity, the two that follow find it gone and
         // must be passed over without an error.
         b.DeleteEntity(id);
         b.AddComponent(id, Health{4});
         b.DeleteEntity(id);
       },
       [](Entity e) { EXPECT_TRUE(e.IsNull()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entity e = store_.CreateEntity(Pos{});
    CommandBuffer& buffer = store_.GetCommandBuffer();
    c.record(buffer, e.Id());
    EXPECT_EQ(e.GetArchetype().GetComponentTypes(), Generic<Pos>::Types());  // nothing applied yet
    buffer.Playback();
    c.check(e);
    EXPECT_TRUE(buffer.IsReturned());  // not marked for reuse: back in the pool
    EXPECT_THROW(buffer.DeleteEntity(e.Id()), halvern::InvalidOperationException);
  }
}

TEST_F(StoreTest, RefusedPlaybackKeepsTheCommands) {
  Entity e = store_.CreateEntity(Pos{});
  CommandBuffer& buffer = store_.GetCommandBuffer();
  // Marks the buffer to be kept by the caller, so playback does not return it to the pool and more
  // commands can be recorded afterwards.
  buffer.SetReuseBuffer(true);
  buffer.AddTag<TagA>(e.Id());
  // Holding the write lock before the walk lets the playback get as far as the open loop check.
  // Under the walk's read lock alone it would be refused earlier, with a lock recursion error.
  store_.GetStoreLock().EnterWriteLock();
  auto query = store_.Query<Pos>();
  EXPECT_THROW(query.ForEachEntity([&](Pos&, Entity) { buffer.Playback(); }), StructuralChangeException);
  store_.GetStoreLock().ExitWriteLock();
  EXPECT_EQ(buffer.Count(), 1);
  buffer.Playback();
  EXPECT_TRUE(e.HasTag<TagA>());
  EXPECT_FALSE(buffer.IsReturned());
  buffer.DeleteEntity(e.Id());  // still usable
  buffer.Playback();
  EXPECT_TRUE(e.IsNull());
}

}  // namespace
}  // namespace ecs_test

namespace ecs_test {
namespace {

// AddChild returns the child's position under its parent, and adding the same child again returns
// the position it already has. A parent id of 0 means there is none, which is what b reports once
// a is deleted.
TEST_F(StoreTest, EntityTreeKeepsParentsAndChildren) {
  Entity root = store_.CreateEntity(Pos{});
  Entity a = store_.CreateEntity(Pos{});
  Entity b = store_.CreateEntity(Pos{});
  EXPECT_EQ(store_.AddChild(root.Id(), a.Id()), 0);
  EXPECT_EQ(store_.AddChild(root.Id(), b.Id()), 1);
  EXPECT_EQ(store_.AddChild(root.Id(), a.Id()), 0);  // already there
  EXPECT_EQ(store_.GetParentId(a.Id()), root.Id());
  EXPECT_THROW(store_.AddChild(a.Id(), root.Id()), halvern::InvalidOperationException);  // a cycle
  EXPECT_THROW(store_.AddChild(a.Id(), a.Id()), halvern::InvalidOperationException);
  EXPECT_EQ(store_.AddChild(a.Id(), b.Id()), 0);  // moves b under a
  auto ids = root.GetComponent<TreeNode>().GetChildIds();
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), std::vector<int>{a.Id()});
  a.DeleteEntity();
  EXPECT_EQ(store_.GetParentId(b.Id()), 0);
  EXPECT_TRUE(root.GetComponent<TreeNode>().child_ids.empty());
}

}  // namespace
}  // namespace ecs_test
