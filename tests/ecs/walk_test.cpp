#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "EcsTestTypes.hpp"

namespace ecs_test {
namespace {

class WalkTest : public StoreTest {
 protected:
  // Entities with Pos {i, 0} and Vel.
  std::vector<Entity> Make(int n) {
    std::vector<Entity> made;
    for (int i = 0; i < n; ++i) made.push_back(store_.CreateEntity(Pos{float(i), 0}, Vel{}));
    return made;
  }
};

TEST_F(WalkTest, VisitsEveryEntityOnceAndWritesInPlace) {
  Make(1200);
  store_.CreateEntity(Pos{}, Vel{}, Health{});  // another archetype
  store_.CreateEntity(Tags::Of(TagInfo<TagA>::Index()), Pos{}, Vel{});
  store_.GetArchetype(Generic<Pos, Vel, PlayerOf>::Types());  // matching but empty
  auto query = store_.Query<Pos, Vel>();
  int calls = 0;
  std::set<int> ids;
  query.ForEachEntity([&](Pos& p, Vel& v, Entity e) {
    ++calls;
    ids.insert(e.Id());
    EXPECT_EQ(e.Revision(), store_.GetNode(e.Id()).revision);
    EXPECT_EQ(store_.OpenQueryLoops(), 1);
    v.dx = p.x + 1;
  });
  EXPECT_EQ(calls, 1202);
  EXPECT_EQ(ids.size(), 1202u);
  EXPECT_EQ(query.GetEntityCount(), 1202);
  EXPECT_EQ(store_.OpenQueryLoops(), 0);
  EXPECT_FALSE(store_.GetStoreLock().IsHeldByAnyThread());
  query.ForEachEntity([&](Pos& p, Vel& v, Entity) { EXPECT_EQ(v.dx, p.x + 1); });
}

TEST_F(WalkTest, DisabledAndFilteredEntitiesAreLeftOut) {
  Make(3);
  Entity off = store_.CreateEntity(Pos{}, Vel{});
  off.AddTag<Disabled>();
  Entity tagged = store_.CreateEntity(Pos{}, Vel{}, Health{});
  tagged.AddTag<TagB>();
  auto filter = std::make_shared<QueryFilter>();
  auto query = store_.Query<Pos>(filter);
  EXPECT_EQ(query.GetEntityCount(), 4);
  filter->WithoutAnyComponents(Generic<Health>::Types());
  EXPECT_EQ(query.GetEntityCount(), 3);  // a changed filter rebuilds the list
  filter->WithDisabled();
  EXPECT_EQ(query.GetEntityCount(), 4);
  filter->Freeze();
  EXPECT_THROW(
      {
        try {
          filter->AllTags(TagInfo<TagA>::AsTags());
        } catch (const halvern::InvalidOperationException& e) {
          EXPECT_STREQ(e.what(), "QueryFilter was frozen and cannot be changed anymore.");
          throw;
        }
      },
      halvern::InvalidOperationException);
}

TEST_F(WalkTest, EmptyQueryCountsTheLoopAndReleases) {
  auto query = store_.Query<Health>();
  int calls = 0;
  {
    auto chunks = query.Chunks();
    EXPECT_EQ(store_.OpenQueryLoops(), 1);
    EXPECT_FALSE(chunks.MoveNext());
    EXPECT_FALSE(chunks.MoveNext());
  }
  query.ForEachEntity([&](Health&, Entity) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(store_.OpenQueryLoops(), 0);
  EXPECT_FALSE(store_.GetStoreLock().IsHeldByAnyThread());
}

TEST_F(WalkTest, ChunksSkipEmptyArchetypes) {
  Make(3);
  Entity moved = store_.CreateEntity(Pos{}, Vel{}, Health{});
  moved.RemoveComponent<Health>();  // leaves an empty archetype in the list
  store_.CreateEntity(Pos{}, Vel{}, Health{}, PlayerOf{});
  auto query = store_.Query<Pos, Vel>();
  std::vector<int> lengths;
  auto chunks = query.Chunks();
  while (chunks.MoveNext()) {
    auto& chunk = chunks.Current();
    lengths.push_back(chunk.Length());
    EXPECT_EQ(chunk.Chunk<0>().length, chunk.entities.length);
  }
  EXPECT_EQ(lengths, (std::vector<int>{4, 1}));
}

enum class Change { AddNew, AddExisting, Remove, AddTag, RemoveTag, Playback, MultiAdd };

void Apply(EntityStore& store, Entity e, Change change) {
  switch (change) {
    case Change::AddNew:
      e.AddComponent(Health{1});
      break;
    case Change::AddExisting:
      e.AddComponent(Pos{5, 5});
      break;
    case Change::Remove:
      e.RemoveComponent<Vel>();
      break;
    case Change::AddTag:
      e.AddTag<TagA>();
      break;
    case Change::RemoveTag:
      e.RemoveTag<TagB>();
      break;
    case Change::MultiAdd:
      EntityExtensions::Add(e, Health{2});
      break;
    case Change::Playback: {
      CommandBuffer& buffer = store.GetCommandBuffer();
      buffer.AddTag<TagA>(e.Id());
      buffer.Playback();
      break;
    }
  }
}

TEST_F(WalkTest, StructuralChangeInsideAWalkIsRefused) {
  const std::pair<const char*, Change> cases[] = {
      {"add new component", Change::AddNew},     {"add existing component", Change::AddExisting},
      {"remove component", Change::Remove},      {"add tag", Change::AddTag},
      {"remove tag", Change::RemoveTag},         {"command buffer playback", Change::Playback},
      {"multi-component add", Change::MultiAdd},
  };
  for (auto [name, change] : cases)
    for (bool owned : {false, true}) {
      SCOPED_TRACE(std::string(name) + (owned ? " on the owner thread" : ""));
      EntityStore store;
      if (owned) store.BindOwnerThread();
      Entity e = store.CreateEntity(Tags::Of(TagInfo<TagB>::Index()), Pos{1, 1}, Vel{});
      Archetype* before = &e.GetArchetype();
      auto query = store.Query<Pos, Vel>();
      // Holding only the read lock: the write is refused at once.
      EXPECT_THROW(query.ForEachEntity([&](Pos&, Vel&, Entity it) { Apply(store, it, change); }),
                   halvern::LockRecursionException);
      EXPECT_EQ(store.OpenQueryLoops(), 0);
      EXPECT_FALSE(store.GetStoreLock().IsHeldByAnyThread());
      EXPECT_EQ(&e.GetArchetype(), before);
      EXPECT_EQ(e.GetComponent<Pos>().x, 1);

      // A walk opened under the write lock: the change sees the open loop.
      store.GetStoreLock().EnterWriteLock();
      try {
        query.ForEachEntity([&](Pos&, Vel&, Entity it) { Apply(store, it, change); });
        ADD_FAILURE() << "not refused";
      } catch (const StructuralChangeException& ex) {
        EXPECT_EQ(std::string(ex.what()).rfind("within query loops. See: ", 0), 0u);
      }
      store.GetStoreLock().ExitWriteLock();
      EXPECT_EQ(&e.GetArchetype(), before);
      EXPECT_FALSE(store.GetStoreLock().IsHeldByAnyThread());
    }
}

TEST_F(WalkTest, NestedWalksCountAndRelease) {
  Make(3);
  auto outer = store_.Query<Pos>();
  auto inner = store_.Query<Vel>();
  int pairs = 0;
  outer.ForEachEntity([&](Pos&, Entity) {
    inner.ForEachEntity([&](Vel&, Entity) {
      EXPECT_EQ(store_.OpenQueryLoops(), 2);
      ++pairs;
    });
  });
  EXPECT_EQ(pairs, 9);
  EXPECT_EQ(store_.OpenQueryLoops(), 0);
}

TEST_F(WalkTest, ThrowingCallbackReleasesTheWalk) {
  Make(5);
  auto query = store_.Query<Pos>();
  EXPECT_THROW(query.ForEachEntity([&](Pos& p, Entity) {
    p.y = 9;
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(store_.OpenQueryLoops(), 0);
  EXPECT_FALSE(store_.GetStoreLock().IsHeldByAnyThread());
}

// The owner's changes take no lock when nobody else is in the store, but a
// walk on another thread still holds them off, and an owner's change under
// way holds off another thread's walk.
TEST_F(WalkTest, OwnerChangeWaitsForAWalkOnAnotherThread) {
  auto made = Make(2);
  store_.BindOwnerThread();
  made[0].AddComponent(Health{1});  // alone: no lock
  EXPECT_FALSE(store_.GetStoreLock().IsHeldByAnyThread());
  // Counted inside the walk: the flag set after it returns could still be
  // unset when the owner's change goes on, just after the walk let go.
  std::atomic<bool> walking = false;
  std::atomic<int> visited = 0;
  std::thread other([&] {
    auto query = store_.Query<Pos>();
    query.ForEachEntity([&](Pos&, Entity) {
      walking = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++visited;
    });
  });
  while (!walking.load()) std::this_thread::yield();
  bool ended_first = false;
  store_.OnComponentAdded.Add([&](const ComponentChanged&) { ended_first = visited.load() == 2; });
  made[1].AddComponent(Health{2});
  other.join();
  EXPECT_TRUE(ended_first);
  EXPECT_EQ(made[1].GetComponent<Health>().hp, 2);
  EXPECT_EQ(store_.OpenQueryLoops(), 0);
  EXPECT_FALSE(store_.GetStoreLock().IsHeldByAnyThread());
}

TEST_F(WalkTest, WalkOnAnotherThreadWaitsForTheOwnersChange) {
  auto made = Make(2);
  store_.BindOwnerThread();
  std::atomic<bool> walked = false;
  std::thread other;
  store_.OnComponentAdded.Add([&](const ComponentChanged&) {
    EXPECT_TRUE(store_.GetStoreLock().IsOwnerInside());
    other = std::thread([&] {
      auto query = store_.Query<Pos, Health>();
      int seen = 0;
      query.ForEachEntity([&](Pos&, Health&, Entity) { ++seen; });
      EXPECT_EQ(seen, 1);  // the entity had finished its move
      walked = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(walked.load());
  });
  made[0].AddComponent(Health{1});
  other.join();
  EXPECT_TRUE(walked.load());
  // With the walk over, the owner's next change takes no lock again.
  made[1].RemoveComponent<Vel>();
  EXPECT_FALSE(store_.GetStoreLock().IsHeldByAnyThread());
}

TEST_F(WalkTest, ChangeFromAnotherThreadWaitsForTheWalk) {
  auto made = Make(2);
  auto query = store_.Query<Pos>();
  std::atomic<bool> done = false;
  std::thread other;
  query.ForEachEntity([&](Pos&, Entity e) {
    if (e != made[0]) return;
    other = std::thread([&] {
      made[1].AddComponent(Health{3});
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load());
  });
  other.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(made[1].GetComponent<Health>().hp, 3);
}

// Creation and deletion outside a walk take the write lock, so walks on other
// threads never see arrays replaced under them.
TEST_F(WalkTest, CreationOnAnotherThreadWaitsForTheWalk) {
  auto made = Make(3);
  auto query = store_.Query<Pos>();
  std::atomic<bool> created = false;
  std::thread other;
  query.ForEachEntity([&](Pos&, Entity e) {
    if (e != made[0]) return;
    other = std::thread([&] {
      store_.CreateEntity(Pos{}, Vel{});
      made[2].DeleteEntity();
      created = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(created.load());
  });
  other.join();
  EXPECT_TRUE(created.load());
  EXPECT_EQ(store_.Count(), 3);
}

TEST_F(WalkTest, WalksOnOneThreadWhileAnotherCreatesAndDeletes) {
  Make(100);
  std::atomic<bool> stop = false;
  std::atomic<int> walks = 0;
  std::thread walker([&] {
    auto query = store_.Query<Pos, Vel>();
    while (!stop.load()) {
      double sum = 0;
      query.ForEachEntity([&](Pos& p, Vel& v, Entity) { sum += p.x + v.dx; });
      walks.fetch_add(1);
    }
  });
  std::vector<Entity> extra;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 300; ++i) extra.push_back(store_.CreateEntity(Pos{1, 1}, Vel{}));
    for (auto& e : extra) e.DeleteEntity();
    extra.clear();
  }
  while (walks.load() < 3) std::this_thread::yield();
  stop = true;
  walker.join();
  EXPECT_EQ(store_.Count(), 100);
}

// A query reads its archetype list under the store's lock. A read that starts
// while another thread holds the write lock (creating entities in new
// archetypes) waits for it and then sees what it made; read unlocked, the
// list raced with the archetype and node tables growing under it.
TEST_F(WalkTest, QueriesReadTheirListUnderTheLock) {
  Make(3);
  store_.CreateEntity(Pos{}, PlayerOf{PlayerKey{7}});
  auto plain = store_.Query<Pos>();
  auto filter = std::make_shared<QueryFilter>();
  filter->HasValue<PlayerOf>(PlayerKey{7});
  auto by_value = store_.Query<Pos>(filter);
  using Read = std::function<int(ArchetypeQuery<Pos>&)>;
  const Read count = [](ArchetypeQuery<Pos>& q) { return q.GetEntityCount(); };
  const Read walk = [](ArchetypeQuery<Pos>& q) {
    int n = 0;
    q.ForEachEntity([&](Pos&, Entity) { ++n; });
    return n;
  };
  const Read chunks = [](ArchetypeQuery<Pos>& q) {
    int n = 0;
    auto enumerator = q.Chunks();
    while (enumerator.MoveNext()) n += enumerator.Current().Length();
    return n;
  };
  struct Case {
    const char* name;
    ArchetypeQuery<Pos>* query;
    Read read;
  };
  const Case cases[] = {{"count", &plain, count},           {"walk", &plain, walk},
                        {"chunks", &plain, chunks},         {"count by value", &by_value, count},
                        {"walk by value", &by_value, walk}, {"chunks by value", &by_value, chunks}};
  const Tags a = Tags::Of(TagInfo<TagA>::Index()), b = Tags::Of(TagInfo<TagB>::Index());
  const Tags tag_sets[] = {a, b, Tags(a.bitSet | b.bitSet)};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = c.read(*c.query);
    const Tags tags = tag_sets[round % 3];
    const bool with_health = round++ >= 3;  // every round makes an archetype of its own
    std::atomic<bool> holding = false;
    std::thread writer([&] {
      auto guard = ReaderWriterLockMgr::Write(store_.GetStoreLock());
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (with_health)
        store_.CreateEntity(tags, Pos{}, PlayerOf{PlayerKey{7}}, Health{});
      else
        store_.CreateEntity(tags, Pos{}, PlayerOf{PlayerKey{7}});
    });
    while (!holding.load()) std::this_thread::yield();
    EXPECT_EQ(c.read(*c.query), before + 1);
    writer.join();
  }
}

// Creation grows (replaces) the walked arrays; the walk must keep writing to
// the live ones. Run under AddressSanitizer in CI.
TEST_F(WalkTest, CreationDuringAWalkGrowsArraysSafely) {
  auto made = Make(500);
  auto query = store_.Query<Pos, Vel>();
  std::set<int> visited;
  query.ForEachEntity([&](Pos& p, Vel& v, Entity e) {
    visited.insert(e.Id());
    v.dx = p.x * 2;
    if (e == made[0])
      for (int i = 0; i < 3000; ++i) store_.CreateEntity(Pos{-1, 0}, Vel{});
    if (e == made[1]) store_.CreateEntity(Pos{-1, 0}, Vel{}, Health{});  // a new archetype
  });
  for (Entity e : made) {
    EXPECT_TRUE(visited.count(e.Id()));
    EXPECT_EQ(e.GetComponent<Vel>().dx, e.GetComponent<Pos>().x * 2);
  }
  EXPECT_EQ(visited.size(), made.size());  // new entities are not visited
  EXPECT_EQ(store_.Count(), 3501);
}

TEST_F(WalkTest, DeletionDuringAWalkVisitsTheEntityMovedIn) {
  auto made = Make(2100);  // capacity 4096 after growth: deletions shrink it
  auto query = store_.Query<Pos, Vel>();
  std::map<int, int> visits;
  int deleted = 0;
  query.ForEachEntity([&](Pos& p, Vel& v, Entity e) {
    ++visits[e.Id()];
    v.dy = 1;
    if (int(p.x) % 3 != 0) {
      e.DeleteEntity();
      ++deleted;
    }
  });
  for (auto& [id, n] : visits) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(visits.size(), made.size());
  EXPECT_EQ(store_.Count(), 2100 - deleted);
  query.ForEachEntity([&](Pos& p, Vel& v, Entity) {
    EXPECT_EQ(int(p.x) % 3, 0);
    EXPECT_EQ(v.dy, 1);
  });
  EXPECT_LT(made[0].GetArchetype().Capacity(), 4096);
}

TEST_F(WalkTest, DeletingOtherEntitiesDuringAWalkStaysInBounds) {
  auto made = Make(600);
  auto query = store_.Query<Pos, Vel>();
  int calls = 0;
  query.ForEachEntity([&](Pos&, Vel&, Entity e) {
    ++calls;
    if (e == made[10]) {
      for (int i = 300; i < 600; ++i) made[i].DeleteEntity();  // shrinks count under the walk
      for (int i = 0; i < 5; ++i) made[i].DeleteEntity();      // already visited rows refill
    }
  });
  EXPECT_LE(calls, 600);
  EXPECT_EQ(store_.Count(), 295);
}

TEST_F(WalkTest, ValueConditionYieldsSingleEntityChunks) {
  for (int i = 0; i < 4; ++i) store_.CreateEntity(Pos{float(i), 0}, PlayerOf{PlayerKey{7}});
  store_.CreateEntity(Pos{}, Vel{}, PlayerOf{PlayerKey{7}});
  store_.CreateEntity(Pos{}, PlayerOf{PlayerKey{8}});
  auto filter = std::make_shared<QueryFilter>();
  filter->HasValue<PlayerOf>(PlayerKey{7});
  auto query = store_.Query<Pos>(filter);
  int chunks_seen = 0;
  auto chunks = query.Chunks();
  while (chunks.MoveNext()) {
    EXPECT_EQ(chunks.Current().Length(), 1);
    ++chunks_seen;
  }
  EXPECT_EQ(chunks_seen, 5);
  chunks.Dispose();
  int calls = 0;
  query.ForEachEntity([&](Pos&, Entity e) {
    ++calls;
    EXPECT_EQ(e.GetComponent<PlayerOf>().player.value, 7);
  });
  EXPECT_EQ(calls, 5);
}

// One query over a set of values takes each entity that holds any of them,
// once, and passes over values nobody holds.
TEST_F(WalkTest, AnyValueConditionTakesTheEntitiesOfEveryValueOnce) {
  store_.CreateEntity(Pos{1, 0}, PlayerOf{PlayerKey{7}});
  store_.CreateEntity(Pos{2, 0}, Vel{}, PlayerOf{PlayerKey{7}});
  store_.CreateEntity(Pos{3, 0}, PlayerOf{PlayerKey{8}});
  store_.CreateEntity(Pos{4, 0}, PlayerOf{PlayerKey{9}});
  auto filter = std::make_shared<QueryFilter>();
  filter->HasAnyValue<PlayerOf>(std::vector<PlayerKey>{PlayerKey{9}, PlayerKey{42}, PlayerKey{7}});
  auto query = store_.Query<Pos>(filter);
  EXPECT_EQ(query.GetEntityCount(), 3);
  std::vector<float> seen;
  query.ForEachEntity([&](Pos& p, Entity) { seen.push_back(p.x); });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<float>{1, 2, 4}));
}

// A tag with a value condition (the shape of "newly made, in this scope"):
// the list follows the tag as it comes and goes, and a tagged entity without
// the indexed component never enters it.
TEST_F(WalkTest, ValueConditionFollowsATagThatComesAndGoes) {
  std::vector<Entity> in_scope;
  for (int i = 0; i < 50; ++i)
    in_scope.push_back(store_.CreateEntity(Pos{float(i), 0}, PlayerOf{PlayerKey{4}}));
  Entity unindexed = store_.CreateEntity(Pos{}, Vel{});
  unindexed.AddTag<TagA>();
  auto filter = std::make_shared<QueryFilter>();
  filter->AllTags(TagInfo<TagA>::AsTags()).HasValue<PlayerOf>(PlayerKey{4});
  auto query = store_.Query<Pos>(filter);
  EXPECT_EQ(query.GetEntityCount(), 0);
  in_scope[7].AddTag<TagA>();
  in_scope[9].AddTag<TagA>();
  std::set<int> ids;
  query.ForEachEntity([&](Pos&, Entity e) { ids.insert(e.Id()); });
  EXPECT_EQ(ids, (std::set<int>{in_scope[7].Id(), in_scope[9].Id()}));
  in_scope[7].RemoveTag<TagA>();
  in_scope[9].RemoveTag<TagA>();
  EXPECT_EQ(query.GetEntityCount(), 0);
  // Tagged, but in another scope, then in this one.
  Entity elsewhere = store_.CreateEntity(Tags::Of(TagInfo<TagA>::Index()), Pos{}, PlayerOf{PlayerKey{5}});
  EXPECT_EQ(query.GetEntityCount(), 0);
  elsewhere.AddComponent(PlayerOf{PlayerKey{4}});
  EXPECT_EQ(query.GetEntityCount(), 1);
}

TEST_F(WalkTest, ValueConditionWalkSkipsEntitiesDeletedMeanwhile) {
  std::vector<Entity> made;
  for (int i = 0; i < 4; ++i) made.push_back(store_.CreateEntity(Pos{float(i), 0}, PlayerOf{PlayerKey{3}}));
  auto filter = std::make_shared<QueryFilter>();
  filter->HasValue<PlayerOf>(PlayerKey{3});
  auto query = store_.Query<Pos>(filter);
  EXPECT_EQ(query.GetEntityCount(), 4);
  std::vector<Entity> seen;
  auto chunks = query.Chunks();
  while (chunks.MoveNext()) {
    Entity e = chunks.Current().entities.EntityAt(0);
    seen.push_back(e);
    EXPECT_EQ(chunks.Current().Chunk<0>()[0].x, e.GetComponent<Pos>().x);
    if (seen.size() == 1)
      for (Entity other : made)
        if (other != e && !other.IsNull()) {
          other.DeleteEntity();  // a later entry of the list
          break;
        }
  }
  EXPECT_EQ(seen.size(), 3u);
}

// Queries sharing one walk of a filter's values list what each lists alone,
// in the same order: over entities of interleaved archetypes, a type only
// some of them have, and one none of them has.
TEST_F(WalkTest, SharedConditionMatchesListWhatEachQueryListsAlone) {
  for (int i = 0; i < 12; ++i) {
    const PlayerOf owner{PlayerKey{static_cast<std::uint16_t>(i % 4 == 3 ? 8 : 7)}};
    switch (i % 3) {
      case 0:
        store_.CreateEntity(Pos{float(i), 0}, owner);
        break;
      case 1:
        store_.CreateEntity(Pos{float(i), 0}, Vel{}, owner);
        break;
      default:
        store_.CreateEntity(Vel{float(i), 0}, owner);
        break;
    }
  }
  store_.CreateEntity(Pos{99, 0}, Health{});  // no indexed value
  auto filter = std::make_shared<QueryFilter>();
  filter->WithoutAnyTags(TagInfo<TagB>::AsTags())
      .HasAnyValue<PlayerOf>(std::vector<PlayerKey>{PlayerKey{7}, PlayerKey{8}});
  auto walk = [&]() {
    std::vector<std::vector<int>> lists;
    lists.reserve(5);
    auto& pos = lists.emplace_back();
    store_.Query<Pos>(filter).ForEachEntity([&](Pos&, Entity e) { pos.push_back(e.Id()); });
    auto& vel = lists.emplace_back();
    store_.Query<Vel>(filter).ForEachEntity([&](Vel&, Entity e) { vel.push_back(e.Id()); });
    auto& both = lists.emplace_back();
    store_.Query<Pos, Vel>(filter).ForEachEntity([&](Pos&, Vel&, Entity e) { both.push_back(e.Id()); });
    auto& health = lists.emplace_back();
    store_.Query<Health>(filter).ForEachEntity([&](Health&, Entity e) { health.push_back(e.Id()); });
    auto& again = lists.emplace_back();
    store_.Query<Pos>(filter).ForEachEntity([&](Pos&, Entity e) { again.push_back(e.Id()); });
    return lists;
  };
  const auto alone = walk();
  EXPECT_EQ(alone[0].size(), 8u);
  EXPECT_EQ(alone[1].size(), 8u);
  EXPECT_EQ(alone[2].size(), 4u);
  EXPECT_TRUE(alone[3].empty());
  SharedConditionMatches shared(*filter);
  EXPECT_EQ(walk(), alone);
  // Another store's query over the same filter lists its own entities.
  EntityStore elsewhere;
  const Entity there = elsewhere.CreateEntity(Pos{}, PlayerOf{PlayerKey{7}});
  std::vector<int> theirs;
  elsewhere.Query<Pos>(filter).ForEachEntity([&](Pos&, Entity e) { theirs.push_back(e.Id()); });
  EXPECT_EQ(theirs, std::vector<int>{there.Id()});
  EXPECT_EQ(walk(), alone);
  // Another filter in the same thread is not served from it.
  auto other = std::make_shared<QueryFilter>();
  other->HasValue<PlayerOf>(PlayerKey{8});
  std::vector<int> eights;
  store_.Query<Pos>(other).ForEachEntity([&](Pos&, Entity e) { eights.push_back(e.Id()); });
  EXPECT_EQ(eights.size(), 2u);
}

}  // namespace
}  // namespace ecs_test
