// The store owns what its component values hold: deleting an entity,
// removing a component and destroying the store free the containers once.
// Leaks show through the leak checker, double frees through ASan.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "halvern/api/Store.hpp"
#include "halvern/game/GameComponents.hpp"
#include "kelpie/ecs/Ecs.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace halvern::relay::common::vantor::ecs::components {
namespace {

namespace kecs = kelpie::engine::ecs;
using api::ArchetypeBuilder;
using api::ArchetypeId;

void ExpectNoLeak() {
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "a container was not freed";
#endif
}

void EnsureSchema() {
  static std::once_flag once;
  static kecs::NativeAOT aot;
  std::call_once(once, [] {
    aot.RegisterComponent<JournalComponent>()
        .RegisterComponent<SpellFormComponent>()
        .RegisterComponent<ContainerItemsComponent>()
        .RegisterComponent<TransformComponent>();
    kecs::SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  });
}

class StoreDisposeTest : public ::testing::Test {
 protected:
  StoreDisposeTest() {
    EnsureSchema();
    entities_ = std::make_unique<kecs::EntityStore>();
    store_ = std::make_unique<api::Store>(*entities_);
    // Journal's lists come from Init (the store's post-create step); the
    // spell form's only from its constructor, so archetype-made ones have none.
    ArchetypeBuilder npc;
    npc.Add<JournalComponent>().Add<SpellFormComponent>().Add<TransformComponent>();
    npc_ = store_->RegisterArchetype("Npc", std::move(npc));
  }
  ~StoreDisposeTest() override {
    store_.reset();
    entities_.reset();
    ExpectNoLeak();
  }

  kecs::Entity MakeNpc(int quests) {
    kecs::Entity e = store_->CreateEntity(npc_);
    for (int i = 0; i < quests; ++i) e.GetComponent<JournalComponent>().AddQuests(QuestEntry{});
    return e;
  }

  std::unique_ptr<kecs::EntityStore> entities_;
  std::unique_ptr<api::Store> store_;
  ArchetypeId npc_{};
};

TEST(StoreDisposeFlags, OnlyTypesThatOwnContainersAreDisposable) {
  EXPECT_TRUE(DescriptorOf<JournalComponent>().Has(kTypeFlagDisposable));
  EXPECT_TRUE(DescriptorOf<SpellFormComponent>().Has(kTypeFlagDisposable));
  EXPECT_FALSE(DescriptorOf<TransformComponent>().Has(kTypeFlagDisposable));
  EXPECT_FALSE(DescriptorOf<JournalComponent::ChangeComponent>().Has(kTypeFlagDisposable));
}

TEST_F(StoreDisposeTest, DeletingFreesTheEntityAndKeepsTheRowMovedIntoItsPlace) {
  kecs::Entity first = MakeNpc(3);
  kecs::Entity second = MakeNpc(40);  // grows the list past its first buffer
  ASSERT_TRUE(entities_->DeleteEntity(first.Id()));
  ExpectNoLeak();
  // The second entity took the freed row; its lists are still its own.
  ASSERT_EQ(second.GetComponent<JournalComponent>().QuestsCount(), 40);
  second.GetComponent<JournalComponent>().AddQuests(QuestEntry{});
  EXPECT_FALSE(entities_->DeleteEntity(first.Id()));  // twice frees nothing twice
  ASSERT_TRUE(entities_->DeleteEntity(second.Id()));
  ExpectNoLeak();
}

TEST_F(StoreDisposeTest, RemovingFreesAfterTheHandlersReadTheRemovedValue) {
  kecs::Entity e = MakeNpc(2);
  int seen = -1;
  entities_->OnComponentRemoved.Add([&](const kecs::ComponentChanged& change) {
    if (change.struct_index != kecs::StructInfo<JournalComponent>::Index()) return;
    auto* heap = static_cast<kecs::StructHeap<JournalComponent>*>(change.old_heap);
    seen = heap->ComponentStash().QuestsCount();
  });
  ASSERT_TRUE(e.RemoveComponent<JournalComponent>());
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(e.HasComponent<JournalComponent>());
  ExpectNoLeak();
  EXPECT_TRUE(e.RemoveComponent<SpellFormComponent>());  // never created: skipped
  EXPECT_FALSE(e.RemoveComponent<JournalComponent>());
}

TEST_F(StoreDisposeTest, RemovingFreesEvenWhenAHandlerThrows) {
  kecs::Entity e = MakeNpc(1);
  entities_->OnComponentRemoved.Add(
      [](const kecs::ComponentChanged&) { throw std::runtime_error("handler"); });
  EXPECT_THROW(e.RemoveComponent<JournalComponent>(), std::runtime_error);
  EXPECT_FALSE(e.HasComponent<JournalComponent>());
  ExpectNoLeak();
}

TEST_F(StoreDisposeTest, ZeroValuesWithContainersNeverCreatedAreSkipped) {
  kecs::Entity e = store_->CreateEntity(npc_);
  EXPECT_THROW(e.GetComponent<SpellFormComponent>().EffectsCount(), InvalidOperationException);
  EXPECT_NO_THROW(e.DeleteEntity());
  // Added as a zero value, not through an archetype.
  kecs::Entity bare = entities_->CreateEntity();
  bare.AddComponent(ContainerItemsComponent{});
  EXPECT_NO_THROW(bare.RemoveComponent<ContainerItemsComponent>());
  bare.AddComponent(ContainerItemsComponent{});
  EXPECT_NO_THROW(bare.DeleteEntity());
}

TEST_F(StoreDisposeTest, ValuesAddedByHandAreOwnedByTheStore) {
  kecs::Entity e = entities_->CreateEntity();
  SpellFormComponent spell(native::AllocatorKind::Default);
  spell.AddEffects({});
  e.AddComponent(spell);
  ContainerItemsComponent items{};
  items.Init(native::AllocatorKind::Default);
  e.AddComponent(items);
  ASSERT_TRUE(e.RemoveComponent<SpellFormComponent>());
  ExpectNoLeak();
  // The items stay for the store's end (the fixture checks).
}

TEST_F(StoreDisposeTest, SetWithACopySharingTheContainersFreesNothing) {
  kecs::Entity e = MakeNpc(1);
  // Read, change and write back: the copy shares (and may regrow) the lists,
  // so the write-back must not free the old value's containers.
  JournalComponent copy = e.GetComponent<JournalComponent>();
  for (int i = 0; i < 40; ++i) copy.AddQuests(QuestEntry{});
  kecs::EntityExtensions::Set(e, copy);
  e.AddComponent(e.GetComponent<JournalComponent>());
  EXPECT_EQ(e.GetComponent<JournalComponent>().QuestsCount(), 41);
  ASSERT_TRUE(entities_->DeleteEntity(e.Id()));
  ExpectNoLeak();
}

TEST_F(StoreDisposeTest, DestroyingTheStoreFreesEveryLiveEntity) {
  for (int i = 0; i < 600; ++i) MakeNpc(i % 5);  // past one archetype's first capacity
  // An entity moved to another archetype takes its lists along: they are
  // freed once, from the archetype it ends in.
  kecs::Entity moved = MakeNpc(2);
  ASSERT_TRUE(moved.RemoveComponent<TransformComponent>());
  EXPECT_EQ(moved.GetComponent<JournalComponent>().QuestsCount(), 2);
  // The fixture destroys both stores and checks for leaks.
}

}  // namespace
}  // namespace halvern::relay::common::vantor::ecs::components
