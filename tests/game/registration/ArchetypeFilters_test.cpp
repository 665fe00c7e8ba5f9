// The world store's two archetype filters on builders: saved archetypes get
// a persistent id once, networked components bring their change records.
#include <gtest/gtest.h>

#include "halvern/api/ArchetypeBuilder.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/ChangeComponentArchetypeRegistration.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"
#include "halvern/replication/SavedArchetypeFilter.hpp"

namespace halvern::relay::server::vantor {
namespace {

using namespace relay::common::vantor::ecs::components;
using api::ArchetypeBuilder;
using api::PersistentIdComponent;
using api::saves::SaveLayer;
using api::saves::SaveLayerComponent;
using ChangeFilter = api::multiplayer::ChangeComponentArchetypeRegistration::Filter;

TEST(SavedArchetypeFilter, ASavedArchetypeGetsOnePersistentId) {
  api::saves::SavedArchetypeFilter saved;
  ArchetypeBuilder only_layer;
  only_layer.RegisterFilter(saved);
  only_layer.Add(SaveLayerComponent{SaveLayer::Cell});
  EXPECT_EQ(only_layer.ToString(), "[SaveLayerComponent, PersistentIdComponent]");

  // Attached after the steps, and with the id already there: nothing added.
  ArchetypeBuilder has_id;
  has_id.Add<PersistentIdComponent>().Add(SaveLayerComponent{SaveLayer::Global});
  has_id.RegisterFilter(saved);
  EXPECT_EQ(has_id.StepCount(), 2);

  ArchetypeBuilder unsaved;
  unsaved.RegisterFilter(saved);
  unsaved.Add<SpellFormComponent>();
  EXPECT_FALSE(unsaved.Contains<PersistentIdComponent>());
}

TEST(ChangeComponentArchetypeFilter, NetworkedComponentsBringTheirRecords) {
  ChangeFilter changes;
  ArchetypeBuilder builder;
  builder.Add<TransformComponent>().Add(SaveLayerComponent{SaveLayer::Cell}).Add<WeatherComponent>();
  // Attached late: the records follow all steps, in component order.
  builder.RegisterFilter(changes);
  EXPECT_EQ(builder.ToString(),
            "[TransformComponent, SaveLayerComponent, WeatherComponent, "
            "TransformComponent.ChangeComponent, WeatherComponent.ChangeComponent]");
  // Attached: a later component's record comes right behind it.
  builder.Add<VitalsComponent>().Add<PersistentIdComponent>();
  EXPECT_EQ(builder.StepCount(), 8);
  EXPECT_TRUE(builder.Contains<VitalsComponent::ChangeComponent>());
  // A change record has no record of its own.
  builder.Add<LevelComponent::ChangeComponent>();
  EXPECT_EQ(builder.StepCount(), 9);
}

}  // namespace
}  // namespace halvern::relay::server::vantor
