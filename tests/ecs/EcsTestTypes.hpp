/*
 * Gives the store tests small components and tags to put on entities, and a fixture to run them
 * in. Two of the components also expose a value through GetIndexedValue, by which the index tests
 * look entities up. TestSchema registers the types once per process, and StoreTest calls it before
 * its own store is constructed.
 */
#pragma once
// Component and tag types of the store tests, and the one schema of the test
// process (created on first use).
#include <cstdint>
#include <functional>
#include <mutex>

#include "kelpie/ecs/Ecs.hpp"

namespace ecs_test {

using namespace kelpie::engine::ecs;

// A small id type standing in for the project's ids.
struct PlayerKey {
  std::uint16_t value = 0;
  friend bool operator==(PlayerKey, PlayerKey) = default;
  std::int32_t GetHashCode() const { return value; }
};

struct Pos {
  static constexpr std::string_view kTypeName = "Pos";
  static constexpr std::string_view kFullTypeName = "Test.Pos";
  float x = 0, y = 0;
};
struct Vel {
  static constexpr std::string_view kTypeName = "Vel";
  static constexpr std::string_view kFullTypeName = "Test.Vel";
  float dx = 0, dy = 0;
};
struct Health {
  static constexpr std::string_view kTypeName = "Health";
  static constexpr std::string_view kFullTypeName = "Test.Health";
  int hp = 0;
};
struct PlayerOf {
  static constexpr std::string_view kTypeName = "PlayerOf";
  static constexpr std::string_view kFullTypeName = "Test.PlayerOf";
  using IndexedValue = PlayerKey;
  PlayerKey player;
  // Not part of the indexed value: replacing player 5, extra 0 with player 5, extra 99 leaves the
  // index unmodified.
  int extra = 0;
  PlayerKey GetIndexedValue() const { return player; }
};
struct LinkTo {
  static constexpr std::string_view kTypeName = "LinkTo";
  static constexpr std::string_view kFullTypeName = "Test.LinkTo";
  using IndexedValue = Entity;
  Entity target;
  Entity GetIndexedValue() const { return target; }
};
// Must stay out of the registrations in TestSchema, as must TagNotRegistered.
struct NotRegistered {
  static constexpr std::string_view kTypeName = "NotRegistered";
  static constexpr std::string_view kFullTypeName = "Test.NotRegistered";
  int v = 0;
};
struct TagA {
  static constexpr std::string_view kTypeName = "TagA";
};
struct TagB {
  static constexpr std::string_view kTypeName = "TagB";
};
struct TagNotRegistered {
  static constexpr std::string_view kTypeName = "TagNotRegistered";
  static constexpr std::string_view kFullTypeName = "Test.TagNotRegistered";
};

inline const EntitySchema& TestSchema() {
  static std::once_flag once;
  static NativeAOT aot;
  std::call_once(once, [] {
    // Registration order is not index order: Pos comes first here, yet the index tests expect
    // PlayerOf to get a lower struct index.
    aot.RegisterComponent<Pos>()
        .RegisterComponent<Vel>()
        .RegisterComponent<Health>()
        .RegisterIndexedComponentStruct<PlayerOf, PlayerKey>()
        .RegisterIndexedComponentStruct<LinkTo, Entity>()
        .RegisterTag<TagA>()
        .RegisterTag<TagB>();
    // Comes after the registrations, since it builds the schema from the types aot holds by then.
    SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  });
  return EntitySchemaHolder::Get();
}

// Every test starts from the schema and a store of its own.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : schema_(TestSchema()) {}
  // Declared before store_ because members are initialised in declaration order, so TestSchema()
  // has run when the EntityStore is constructed.
  const EntitySchema& schema_;
  EntityStore store_;
};

}  // namespace ecs_test
