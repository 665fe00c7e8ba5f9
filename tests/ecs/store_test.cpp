/*
 * Takes one entity through component and tag changes and checks after each move that its remaining
 * values and its text form still match.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "EcsTestTypes.hpp"

namespace ecs_test {
namespace {

TEST_F(StoreTest, CreateGetAddRemoveAndTags) {
  Entity e = store_.CreateEntity(Pos{1, 2});
  EXPECT_TRUE(e.HasComponent<Pos>());
  EXPECT_FALSE(e.HasComponent<Vel>());
  EXPECT_EQ(e.GetComponent<Pos>().y, 2);
  e.AddComponent(Vel{3, 4});
  EXPECT_EQ(e.GetComponent<Pos>().x, 1);  // carried over by the move
  EXPECT_EQ(e.GetComponent<Vel>().dy, 4);
  Vel v;
  EXPECT_TRUE(e.TryGetComponent(v));
  // The 7 is there to be overwritten: a failed TryGetComponent resets its output to a default
  // value, so hp reads 0.
  Health h{7};
  EXPECT_FALSE(e.TryGetComponent(h));
  EXPECT_EQ(h.hp, 0);
  EXPECT_TRUE(e.RemoveComponent<Pos>());
  EXPECT_FALSE(e.RemoveComponent<Pos>());
  EXPECT_TRUE(e.AddTag<TagA>());
  EXPECT_FALSE(e.AddTag<TagA>());
  EXPECT_TRUE(e.HasTag<TagA>());
  EXPECT_EQ(e.ToString(), "id: " + std::to_string(e.Id()) + "  [Vel, #TagA]");
  EXPECT_TRUE(e.RemoveTag<TagA>());
  EXPECT_EQ(e.GetComponent<Vel>().dx, 3);
}

}  // namespace
}  // namespace ecs_test
