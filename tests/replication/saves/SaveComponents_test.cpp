// The save layer and persistent id components: their layouts, the layer's
// save object, and the store's value index by persistent id.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"
#include "kelpie/ecs/Ecs.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::api::saves;
namespace ecs = kelpie::engine::ecs;

namespace {
struct NoWriteContext : ISaveWriteContext {};
struct NoLoadContext : ISaveLoadContext {};

// Returns a copy of the text, because the writer is gone once the function returns.
std::string SaveText(const SaveLayerComponent& c) {
  JsonSaveWriter w(false);
  NoWriteContext ctx;
  c.WriteSave(w, ctx);
  return std::string(w.Text());
}
// Reads into the caller's component, not a fresh one, so a test can see which values a load leaves
// alone.
void LoadText(SaveLayerComponent& c, std::string_view text) {
  JsonSaveReader r(text);
  NoLoadContext ctx;
  c.ReadSave(r, ctx);
}

void EnsureSchema() {
  static std::once_flag once;
  // Registering the id component as indexed is what makes the lookup in Holders possible.
  static ecs::NativeAOT aot;
  std::call_once(once, [] {
    aot.RegisterIndexedComponentStruct<PersistentIdComponent, PersistentId>()
        .RegisterComponent<SaveLayerComponent>();
    ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  });
}

// Copies the matching entity ids into plain ints for comparison; an id that nobody holds gives an
// empty vector.
std::vector<int> Holders(ecs::EntityStore& store, const PersistentId& id) {
  auto found = ecs::IndexExtensions::ComponentIndex<PersistentIdComponent>(store)[id];
  return std::vector<int>(found.Ids().begin(), found.Ids().end());
}
}  // namespace

TEST(SaveComponentsTest, LayerSaveObject) {
  SaveLayerComponent cell{SaveLayer::Cell};
  EXPECT_EQ(SaveText(cell), R"({"Layer":3})");
  // A value with no named layer is written as its signed number, not rejected.
  EXPECT_EQ(SaveText(SaveLayerComponent{static_cast<SaveLayer>(-1)}), R"({"Layer":-1})");
  EXPECT_EQ(cell.SaveName(), "SaveLayerComponent");
  EXPECT_EQ(cell.SaveVersion(), 1);

  LoadText(cell, "{}");  // an absent layer keeps the current one
  EXPECT_EQ(cell.Layer, SaveLayer::Cell);
  LoadText(cell, R"({"Layer":1})");
  EXPECT_EQ(cell.Layer, SaveLayer::Player);
  // 4294967296 is 2^32, which would become 0 if cut to 32 bits; the read throws instead. A layer's
  // name as text is refused too, with a different exception type.
  EXPECT_THROW(LoadText(cell, R"({"Layer":4294967296})"), FormatException);
  EXPECT_THROW(LoadText(cell, R"({"Layer":"Cell"})"), InvalidOperationException);
  // Still the Player loaded from 1 above, so neither failed read changed the component.
  EXPECT_EQ(cell.Layer, SaveLayer::Player);

  EXPECT_EQ(ToString(SaveLayer::Global), "Global");
  EXPECT_EQ(ToString(SaveLayer::Area), "Area");
  // A value without a name prints as its number.
  EXPECT_EQ(ToString(static_cast<SaveLayer>(9)), "9");
  EXPECT_TRUE(DescriptorOf<SaveLayerComponent>().Has(kTypeFlagSavable));
  EXPECT_FALSE(DescriptorOf<SaveLayerComponent>().Has(kTypeFlagNetworked));
}

TEST(SaveComponentsTest, EntitiesAreFoundByTheirPersistentId) {
  EnsureSchema();
  ecs::EntityStore store;
  const PersistentId a = PersistentId::NewId();
  const PersistentId b = PersistentId::NewId();
  ecs::Entity first = store.CreateEntity(PersistentIdComponent{a}, SaveLayerComponent{SaveLayer::Global});
  // A default id is indexed like any other, so this entity can be found by it.
  ecs::Entity second = store.CreateEntity(PersistentIdComponent{});
  EXPECT_EQ(Holders(store, a), std::vector<int>{first.Id()});
  EXPECT_EQ(Holders(store, PersistentId()), std::vector<int>{second.Id()});

  // Assigning an id through the store moves the entity in the index.
  ecs::EntityExtensions::Set(second, PersistentIdComponent{b});
  // The old key must lose the entity as well as the new key gaining it.
  EXPECT_TRUE(Holders(store, PersistentId()).empty());
  EXPECT_EQ(Holders(store, b), std::vector<int>{second.Id()});
  // Deleting the entity also takes it out of the index.
  store.DeleteEntity(first.Id());
  EXPECT_TRUE(Holders(store, a).empty());
}
