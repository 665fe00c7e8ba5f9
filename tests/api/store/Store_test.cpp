#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "halvern/api/Store.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace halvern::api {
namespace {

namespace ecs = kelpie::engine::ecs;

struct Hp {
  static constexpr std::string_view kTypeName = "Hp";
  int value = 0;
};
struct Name {
  static constexpr std::string_view kTypeName = "Name";
  int code = 0;
};
// A component that owns a buffer the store sets up after creation.
struct Bag {
  static constexpr std::string_view kTypeName = "Bag";
  int capacity = 0;
  native::AllocatorKind kind = native::AllocatorKind::Invalid;
  void Init(native::AllocatorKind k) {
    capacity = 32;
    kind = k;
  }
};
struct Marked {
  static constexpr std::string_view kTypeName = "Marked";
};

void EnsureSchema() {
  static std::once_flag once;
  static ecs::NativeAOT aot;
  std::call_once(once, [] {
    aot.RegisterComponent<Hp>().RegisterComponent<Name>().RegisterComponent<Bag>().RegisterTag<Marked>();
    ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  });
}

// Records what a builder offers.
class Recorder final : public IArchetypeBuilderCallback {
 public:
  void AcceptComponentType(ArchetypeBuilder&, const ArchetypeComponent& c, const void* value) override {
    seen.push_back(std::string(c.type->name) + (value ? "=v" : ""));
  }
  void AcceptTag(ArchetypeBuilder&, const ArchetypeTag& t) override {
    seen.push_back("#" + std::string(t.type->name));
  }
  void AcceptStrideComponent(ArchetypeBuilder&, int si, int stride) override {
    seen.push_back("mod" + std::to_string(si) + "/" + std::to_string(stride));
  }
  void AcceptTags(ArchetypeBuilder&, const ecs::Tags& tags) override {
    seen.push_back("tags" + std::to_string(tags.Count()));
  }
  std::vector<std::string> seen;
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    EnsureSchema();
    entity_store_ = std::make_unique<ecs::EntityStore>();
    store_ = std::make_unique<Store>(*entity_store_);
  }
  std::unique_ptr<ecs::EntityStore> entity_store_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, BuilderReplaysStepsInOrderAndFiltersSeeAll) {
  ArchetypeBuilder builder;
  builder.Add<Hp>().Add(Name{7});
  Recorder early;
  builder.RegisterFilter(early);
  builder.AddTag<Marked>().Add(3, 16);
  EXPECT_EQ(early.seen, (std::vector<std::string>{"Hp", "Name=v", "#Marked", "mod3/16"}));
  Recorder once;
  builder.Accept(once);
  EXPECT_EQ(once.seen, early.seen);
  EXPECT_TRUE(builder.Contains<Name>());
  EXPECT_FALSE(builder.Contains<Bag>());
  EXPECT_TRUE(builder.IsReplicated());
  EXPECT_FALSE(builder.Unreplicated().IsReplicated());
}

TEST_F(StoreTest, RecordingDuringAReplayFails) {
  class Grower final : public IArchetypeBuilderCallback {
   public:
    void AcceptComponentType(ArchetypeBuilder& b, const ArchetypeComponent&, const void*) override {
      if (b.StepCount() < 3) b.AddTag<Marked>();
    }
    void AcceptTag(ArchetypeBuilder&, const ArchetypeTag&) override {}
    void AcceptStrideComponent(ArchetypeBuilder&, int, int) override {}
    void AcceptTags(ArchetypeBuilder&, const ecs::Tags&) override {}
  } grower;
  ArchetypeBuilder builder;
  builder.Add<Hp>();
  try {
    builder.Accept(grower);
    FAIL();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "Collection was modified; enumeration operation may not execute.");
  }
  EXPECT_EQ(builder.StepCount(), 2);  // the step stays recorded
}

TEST_F(StoreTest, RegisterAndCreateEntities) {
  ArchetypeBuilder builder;
  builder.Add(Hp{10}).Add<Bag>().AddTag<Marked>();
  ArchetypeId id = store_->RegisterArchetype("Thing", std::move(builder));
  EXPECT_EQ(id, ArchetypeId(0));
  EXPECT_EQ(store_->GetId("Thing"), id);
  EXPECT_EQ(store_->GetName(id), std::optional<std::string>("Thing"));
  EXPECT_EQ(store_->GetId("thing"), std::nullopt);  // names are case-sensitive

  std::vector<std::pair<ArchetypeId, std::uint8_t>> created;
  store_->AddCreationListener(
      [&](ArchetypeId a, const ecs::Entity&, std::uint8_t local) { created.emplace_back(a, local); });
  ecs::Entity e = store_->CreateEntity(
      id, [](EntityBuilder& b) { b.Add(Name{5}); }, 1);
  EXPECT_EQ(e.GetComponent<Hp>().value, 10);
  EXPECT_EQ(e.GetComponent<Name>().code, 5);
  EXPECT_TRUE(e.HasTag<Marked>());
  EXPECT_EQ(e.GetComponent<Bag>().capacity, 32);  // post-create init
  EXPECT_EQ(e.GetComponent<Bag>().kind, native::AllocatorKind::Cpp);
  EXPECT_EQ(created, (std::vector<std::pair<ArchetypeId, std::uint8_t>>{{id, 1}}));
  EXPECT_EQ(store_->GetEntityArchetype(e.Id()), id);

  ecs::Entity plain = store_->CreateEntity(id);  // the pooled batch was reset
  EXPECT_FALSE(plain.HasComponent<Name>());
  EXPECT_EQ(&plain.GetArchetype(), &store_->CreateEntity(id).GetArchetype());
}

// The storage is made once, empty, exactly where CreateEntity with the
// same configure puts its entity; it tells no creation listener, and a
// configure that throws leaves the pool as it was.
TEST_F(StoreTest, PreparedStorageIsWhereTheFirstEntityGoes) {
  ArchetypeBuilder builder;
  builder.Add(Hp{10}).AddTag<Marked>();
  const ArchetypeId id = store_->RegisterArchetype("Thing", std::move(builder));
  int created = 0;
  store_->AddCreationListener([&](ArchetypeId, const ecs::Entity&, std::uint8_t) { ++created; });
  auto with_name = [](EntityBuilder& b) { b.Add(Name{5}); };
  const std::size_t before = entity_store_->Archetypes().size();
  EXPECT_TRUE(store_->PrepareStorage(id, with_name));
  EXPECT_FALSE(store_->PrepareStorage(id, with_name));  // made already
  ASSERT_EQ(entity_store_->Archetypes().size(), before + 1);
  const ecs::Archetype& made = *entity_store_->Archetypes().back();
  EXPECT_EQ(made.EntityCount(), 0);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(entity_store_->Count(), 0);

  const ecs::Entity e = store_->CreateEntity(id, with_name);
  EXPECT_EQ(&e.GetArchetype(), &made);
  EXPECT_EQ(e.GetComponent<Name>().code, 5);
  EXPECT_EQ(entity_store_->Archetypes().size(), before + 1);

  EXPECT_THROW(store_->PrepareStorage(id, [](EntityBuilder&) { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_FALSE(store_->CreateEntity(id).HasComponent<Name>());  // the pooled batch was reset
  EXPECT_THROW(store_->PrepareStorage(ArchetypeId(9)), ArgumentException);
}

TEST_F(StoreTest, RegistrationErrors) {
  try {
    store_->RegisterArchetype("", ArchetypeBuilder{});
    FAIL();
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.BareMessage(), "An archetype name must not be empty.");
  }
  store_->RegisterArchetype("A", ArchetypeBuilder{});
  try {
    store_->RegisterArchetype("A", ArchetypeBuilder{});
    FAIL();
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.BareMessage(), "Archetype name 'A' is already registered as ArchetypeId[0].");
  }
  try {
    store_->CreateEntity(ArchetypeId(9));
    FAIL();
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.BareMessage(), "Archetype with ID 9 is not registered.");
  }
  EXPECT_THROW(store_->IsReplicated(ArchetypeId(9)), ArgumentException);
  while (store_->ArchetypeCount() < Store::kMaxArchetypes) store_->RegisterArchetype(ArchetypeBuilder{});
  try {
    store_->RegisterArchetype(ArchetypeBuilder{});
    FAIL();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "Cannot register more than 256 archetypes.");
  }
}

// An unsaved mark names one handle: the entity that reuses a marked id is
// not taken for it, a second mark or unmark changes nothing, and a handle of
// another store is never marked.
TEST_F(StoreTest, UnsavedMarksNameOneHandle) {
  auto thing = [] {
    ArchetypeBuilder builder;
    builder.Add<Hp>();
    return builder;
  };
  const ArchetypeId id = store_->RegisterArchetype("Thing", thing());
  std::vector<ecs::Entity> made;
  for (int i = 0; i < 40; ++i) made.push_back(store_->CreateEntity(id));
  const ecs::Entity first = made.front(), last = made.back();
  EXPECT_FALSE(store_->IsUnsaved(first));
  EXPECT_TRUE(store_->SetUnsaved(first, true));
  EXPECT_FALSE(store_->SetUnsaved(first, true));  // already marked
  EXPECT_TRUE(store_->SetUnsaved(last, true));
  EXPECT_EQ(store_->UnsavedCount(), 2u);
  EXPECT_TRUE(store_->IsUnsaved(first));
  EXPECT_FALSE(store_->IsUnsaved(made[1]));

  first.DeleteEntity();
  const ecs::Entity reuse = store_->CreateEntity(id);
  ASSERT_EQ(reuse.Id(), first.Id());
  EXPECT_FALSE(store_->IsUnsaved(reuse));  // another entity at the same id
  EXPECT_FALSE(store_->SetUnsaved(reuse, false));
  EXPECT_TRUE(store_->SetUnsaved(first, false));
  EXPECT_FALSE(store_->SetUnsaved(first, false));
  EXPECT_EQ(store_->UnsavedCount(), 1u);

  ecs::EntityStore other_entities;
  Store other(other_entities);
  const ecs::Entity foreign = other.CreateEntity(other.RegisterArchetype("Thing", thing()));
  EXPECT_FALSE(store_->SetUnsaved(foreign, true));
  EXPECT_FALSE(store_->IsUnsaved(foreign));

  EXPECT_TRUE(store_->SetUnsaved(last, false));
  EXPECT_EQ(store_->UnsavedCount(), 0u);
  EXPECT_FALSE(store_->IsUnsaved(last));
}

TEST_F(StoreTest, CreationIsForTheOwnerThreadOnly) {
  ArchetypeId id = store_->RegisterArchetype("T", ArchetypeBuilder{});
  std::string error;
  std::thread other([&] {
    try {
      store_->CreateEntity(id);
    } catch (const InvalidOperationException& e) {
      error = e.what();
    }
  });
  other.join();
  EXPECT_EQ(error, "Store can only be accessed from the thread it was created on.");
  EXPECT_EQ(entity_store_->Count(), 0);
  store_->SetOwnerThread(ThreadRef{});  // no check
  std::thread allowed([&] { store_->CreateEntity(id); });
  allowed.join();
  EXPECT_EQ(entity_store_->Count(), 1);
}

TEST_F(StoreTest, StoreFiltersReachEveryBuilderAndModificationsApply) {
  ArchetypeBuilder first;
  first.Add<Hp>();
  ArchetypeId a = store_->RegisterArchetype("First", std::move(first));
  Recorder filter;
  store_->RegisterFilter(filter);
  ArchetypeBuilder second;
  second.Add<Name>();
  store_->RegisterArchetype("Second", std::move(second));
  EXPECT_EQ(filter.seen, (std::vector<std::string>{"Hp", "Name"}));
  store_->ModifyArchetype(a, [](ArchetypeBuilder& b) { b.Add(Name{2}); });
  EXPECT_EQ(filter.seen.back(), "Name=v");
  EXPECT_EQ(store_->CreateEntity(a).GetComponent<Name>().code, 2);
}

// A creation starts from the builder's values whatever the creations before
// it configured, a creation inside another's configure step gets a batch of
// its own, and a modification reaches the creations after it.
TEST_F(StoreTest, EachCreationStartsFromTheBuildersValues) {
  ArchetypeBuilder builder;
  builder.Add(Hp{10}).Add<Bag>().AddTag<Marked>();
  const ArchetypeId id = store_->RegisterArchetype("Thing", std::move(builder));
  const ecs::Entity configured = store_->CreateEntity(id, [](EntityBuilder& b) {
    b.Add(Hp{99});
    b.Add(Name{5});
  });
  EXPECT_EQ(configured.GetComponent<Hp>().value, 99);
  const ecs::Entity plain = store_->CreateEntity(id);
  EXPECT_EQ(plain.GetComponent<Hp>().value, 10);
  EXPECT_FALSE(plain.HasComponent<Name>());
  EXPECT_EQ(plain.GetComponent<Bag>().capacity, 32);
  EXPECT_TRUE(plain.HasTag<Marked>());

  ecs::Entity inner;
  const ecs::Entity outer = store_->CreateEntity(id, [&](EntityBuilder& b) {
    b.Add(Hp{1});
    inner = store_->CreateEntity(id, [](EntityBuilder& c) { c.Add(Name{3}); });
    b.Add(Name{4});
  });
  EXPECT_EQ(outer.GetComponent<Hp>().value, 1);
  EXPECT_EQ(outer.GetComponent<Name>().code, 4);
  EXPECT_EQ(inner.GetComponent<Hp>().value, 10);
  EXPECT_EQ(inner.GetComponent<Name>().code, 3);
  EXPECT_EQ(store_->CreateEntity(id).GetComponent<Hp>().value, 10);

  // A configure that throws leaves the next creation as the builder says.
  EXPECT_THROW(store_->CreateEntity(id,
                                    [](EntityBuilder& b) {
                                      b.Add(Hp{50});
                                      throw std::runtime_error("no");
                                    }),
               std::runtime_error);
  EXPECT_EQ(store_->CreateEntity(id).GetComponent<Hp>().value, 10);

  store_->ModifyArchetype(id, [](ArchetypeBuilder& b) { b.Add(Hp{20}); });
  const ecs::Entity modified = store_->CreateEntity(id);
  EXPECT_EQ(modified.GetComponent<Hp>().value, 20);
  EXPECT_EQ(&modified.GetArchetype(), &plain.GetArchetype());
}

}  // namespace
}  // namespace halvern::api
