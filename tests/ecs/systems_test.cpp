/*
 * Runs small systems under a SystemRoot and checks their order, when buffered commands take
 * effect, and which group changes are refused. The systems write their names to a shared log,
 * which a test must clear before it reads the order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EcsTestTypes.hpp"

namespace ecs_test {
namespace {

std::vector<std::string> g_log;

class MoveSystem final : public QuerySystem<Pos, Vel> {
 public:
  MoveSystem() : QuerySystem("MoveSystem") {}
  void OnUpdate() override {
    g_log.push_back(Name());
    Query()->ForEachEntity([&](Pos& p, Vel& v, Entity e) {
      p.x += v.dx * Tick().deltaTime;
      // The tag is only queued here, because changing the entity's archetype directly would be
      // refused while the query is walking it.
      Buffer().AddTag<TagA>(e.Id());  // applied after the group ran
      EXPECT_FALSE(e.HasTag<TagA>());
    });
  }
};

class LogSystem final : public BaseSystem {
 public:
  explicit LogSystem(std::string name) : BaseSystem(std::move(name)) {}
  void OnUpdateGroup() override { g_log.push_back(Name()); }
};

TEST_F(StoreTest, GroupsRunChildrenInOrderThenPlayBack) {
  g_log.clear();
  SystemRoot root;
  root.AddStore(store_);
  root.Add<LogSystem>("first");
  auto& move = root.Add<MoveSystem>();
  auto& inner = root.Add<SystemGroup>("inner");
  inner.Add<LogSystem>("nested");
  auto& off = root.Add<LogSystem>("off");
  off.SetEnabled(false);
  Entity e = store_.CreateEntity(Pos{1, 0}, Vel{2, 0});
  root.Update(UpdateTick{0.5f, 1});
  EXPECT_EQ(g_log, (std::vector<std::string>{"first", "MoveSystem", "nested"}));
  // Starting from 1, a speed of 2 over a delta of 0.5 gives 2.
  EXPECT_EQ(e.GetComponent<Pos>().x, 2);
  EXPECT_TRUE(e.HasTag<TagA>());
  EXPECT_EQ(move.Query(), nullptr);  // empty outside an update
  EXPECT_EQ(move.ToString(), "MoveSystem - [Pos, Vel]");
}

TEST_F(StoreTest, GroupMembershipErrors) {
  SystemRoot root;
  SystemGroup other("other");
  auto& child = root.Add<LogSystem>("child");
  try {
    root.Add(std::make_unique<SystemRoot>());
    FAIL();
  } catch (const halvern::ArgumentException& e) {
    EXPECT_EQ(e.BareMessage(), "SystemRoot must not be a child system");
  }
  // Remove hands ownership to the caller, so moved keeps the system alive for the second, refused
  // removal.
  auto moved = root.Remove(child);
  EXPECT_EQ(moved->ParentGroup(), nullptr);
  try {
    root.Remove(*moved);
    FAIL();
  } catch (const halvern::ArgumentException& e) {
    EXPECT_EQ(e.BareMessage(), "system not child of Group 'Systems'");
  }
}

TEST_F(StoreTest, SetQueryRefusesAnotherQueryType) {
  SystemRoot root;
  root.AddStore(store_);
  auto& move = root.Add<MoveSystem>();
  ArchetypeQuery<Pos, Vel, Health> three(store_);
  QuerySystemBase& base = move;
  // Deriving from QuerySystemBase lets the test name SetQuery and call it on any system. The query
  // passed in has an extra Health type, so the cast to MoveSystem's query type must fail.
  struct Access : QuerySystemBase {
    static void Set(QuerySystemBase& s, ArchetypeQuery<>* q) { (s.*(&Access::SetQuery))(q); }
  };
  EXPECT_THROW(Access::Set(base, &three), InvalidCastException);
}

}  // namespace
}  // namespace ecs_test
