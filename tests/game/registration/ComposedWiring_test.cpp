// The composed server (the program's build with the game module):
// protocol ids and delivery methods, the archetype list, the savable list, the
// scope entities and a client's delta applied with change tracking.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "composedserver/BuiltGameProgram.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/game/VantorTags.hpp"
#include "halvern/game/registration/ServerVantorArchetypeRegistration.hpp"
#include "halvern/game/registration/VantorComponentLists.hpp"
#include "halvern/game/registration/VantorComponentRegistrations.hpp"
#include "halvern/game/registration/VantorConfigurationExtensions.hpp"
#include "halvern/replication/AllComponentRegistry.hpp"
#include "halvern/replication/ComponentWriteContext.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/DeltaApplyContext.hpp"
#include "halvern/replication/IChangeTrackingStore.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/replication/SavableComponentRegistry.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"
#include "halvern/replication/ScopeArchetypes.hpp"
#include "halvern/replication/UnifiedComponentHooks.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/host/ServiceCollection.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"

namespace halvern::relay::server::vantor {
namespace {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using namespace relay::common::vantor::ecs::components;
using api::saves::SaveLayer;
using api::saves::SaveLayerComponent;
using transport::DeliveryMethod;

// A row's full registry name is one of these prefixes with the row's bare name put straight behind
// it, so the trailing dot has to stay.
constexpr std::string_view kGame = "Halvern.Relay.Common.Vantor.ECS.Components.";
constexpr std::string_view kCore = "Halvern.Api.Multiplayer.";

// The server as the program builds it (BuildProgram with the shipped game
// module, without the web host and the mods); one per process, as the
// schema is. Its host is not run.
class ComposedWiring : public relay::testing::BuiltGameSuite {};

// What the registry should hold for one networked type. Core picks the name prefix, and Delivery
// defaults to ReliableOrdered, so only a row that differs states it: ids 5 and 7 are the two
// Unreliable ones.
struct NetworkedRow {
  std::string_view Name;
  bool Core;
  DeliveryMethod Delivery = DeliveryMethod::ReliableOrdered;
};

// Every networked type in protocol order: the row number is the id.
const NetworkedRow kNetworked[] = {
    {"PlayerScopeComponent", true},
    {"AreaScopeComponent", true},
    {"CellScopeComponent", true},
    {"EmptyScopeDeletionComponent", true},
    {"MainCharacterComponent", false},
    {"AnimationMovementComponent", false, DeliveryMethod::Unreliable},
    {"AnimationStateComponent", false},
    {"TransformComponent", false, DeliveryMethod::Unreliable},
    {"AppearanceComponent", false},
    {"EquipmentComponent", false},
    {"VitalsComponent", false},
    {"PlayerActivityComponent", false},
    {"EffectsAttributesComponent", false},
    {"BaseSkillAttributesComponent", false},
    {"EffectiveSkillAttributesComponent", false},
    {"SocialAttributesComponent", false},
    {"ParentCellComponent", false},
    {"BaseIdComponent", false},
    {"RefIdComponent", false},
    {"StackCountComponent", false},
    {"DroppedItemExtraDataComponent", false},
    {"QuiverComponent", false},
    {"SpellFormComponent", false},
    {"AlchemyFormComponent", false},
    {"EnchantedItemFormComponent", false},
    {"DialogueComponent", false},
    {"JournalComponent", false},
    {"WeatherComponent", false},
    {"NicknameComponent", false},
    {"WorldStateComponent", false},
    {"SpokenTopicsComponent", false},
    {"DifficultyComponent", false},
    {"CellDiscoveryComponent", false},
    {"ScalingComponent", false},
    {"ServerRefIdsComponent", false},
    {"LevelComponent", false},
    {"CellHandoffTargetComponent", false},
    {"CombatTargetComponent", false},
    {"DoorFollowComponent", false},
    {"SummonedByComponent", false},
    {"PlayerSaveStateComponent", true},
    {"PlayerSaveStatusComponent", true},
    {"SpawnOriginComponent", false},
    {"SpawnerStateComponent", false},
    {"AiIntentComponent", false},
    {"AiStateComponent", false},
    {"CellSeedingComponent", false},
    {"PresenceComponent", false},
    {"ContainerItemsComponent", false},
    {"ContainerTemplateComponent", false},
    {"LeveledListTemplateComponent", false},
    {"ItemValuesComponent", false},
    {"FloraComponent", false},
    {"NpcTemplateComponent", false},
    {"SeedOriginComponent", false},
    {"CharacterIdentityComponent", false},
    {"LockComponent", false},
    {"LockpickClaimComponent", false},
    {"LockSeedOriginComponent", false},
    {"DoorwayComponent", false},
    {"DoorwaySeedOriginComponent", false},
    {"SequenceComponent", false},
    {"ScriptVariablesComponent", false},
    {"LinkedPathPointsComponent", false},
    {"TimeComponent", false},
    {"LoadOrderComponent", false},
    {"ScriptPolicyComponent", false},
    {"ScriptPolicyDefaultComponent", false},
    {"RiddenByComponent", false},
};

// Compares the registry with kNetworked row by row. A type added in the middle shifts the id of
// every row after it, and each shifted row then fails under its own name.
TEST_F(ComposedWiring, NetworkedIdsAndDeliveryFollowTheProtocolOrder) {
  auto registry = Get<mp::NetworkedComponentRegistry>();
  // The loop visits only the table's rows, so an extra registered type would go unnoticed without
  // this count. It stops the test at once, since with a wrong count the row checks say little.
  ASSERT_EQ(registry->Count(), 69);
  auto labels = Get<IComponentNameResolver>();
  for (std::size_t id = 0; id < std::size(kNetworked); ++id) {
    const NetworkedRow& row = kNetworked[id];
    // Row 0 is Core and becomes Halvern.Api.Multiplayer.PlayerScopeComponent; row 7 is not and
    // becomes Halvern.Relay.Common.Vantor.ECS.Components.TransformComponent.
    const std::string full = std::string(row.Core ? kCore : kGame) + std::string(row.Name);
    SCOPED_TRACE(full);
    auto found = registry->Find(full);
    // This has to end the test on a miss, because the next lines read through the optional.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Id.Value, id);
    EXPECT_EQ(found->Delivery, row.Delivery);
    // The metrics label each id by its type.
    EXPECT_EQ(labels->Resolve(static_cast<std::uint8_t>(id)), row.Name);
  }
  // The loop looked ids up by name; these ask by C++ type, so they tie the types to the same
  // numbers. The two save components are core types that sit among the game's, at 40 and 41, so
  // the core ids are not one block at the start.
  EXPECT_EQ(registry->GetNetworkedComponentId<MainCharacterComponent>().Value, 4);
  EXPECT_EQ(registry->GetNetworkedComponentId<TransformComponent>().Value, 7);
  EXPECT_EQ(registry->GetNetworkedComponentId<NicknameComponent>().Value, 28);
  EXPECT_EQ(registry->GetNetworkedComponentId<CharacterIdentityComponent>().Value, 55);
  EXPECT_EQ(registry->GetNetworkedComponentId<RiddenByComponent>().Value, 68);
  EXPECT_EQ(registry->GetNetworkedComponentId<mp::PlayerSaveStateComponent>().Value, 40);
  EXPECT_EQ(registry->GetNetworkedComponentId<mp::PlayerSaveStatusComponent>().Value, 41);
}

// Being registered gives a type its id, but the jobs are kept in a registry of their own. This
// walks the same ids to show that each one can be applied as a delta, read from a snapshot and
// written to one.
TEST_F(ComposedWiring, EveryNetworkedComponentHasItsThreeJobs) {
  auto jobs = Get<mp::NetworkedComponentJobRegistry>();
  for (std::uint8_t id = 0; id < std::size(kNetworked); ++id) {
    SCOPED_TRACE(kNetworked[id].Name);
    EXPECT_NE(jobs->FindDeltaJob(mp::NetworkedComponentId(id)), nullptr);
    EXPECT_NE(jobs->FindSnapshotReader(mp::NetworkedComponentId(id)), nullptr);
    EXPECT_NE(jobs->FindSnapshotWriter(mp::NetworkedComponentId(id)), nullptr);
  }
  // The ids run from 0 to 68, so 69 is the first one past the end. Looking it up must give null
  // and not some neighbour's job.
  EXPECT_EQ(jobs->FindDeltaJob(mp::NetworkedComponentId(69)), nullptr);
  // As many writers as there are networked types; the order itself is not checked here.
  EXPECT_EQ(jobs->WriterOrder().size(), 69u);
}

// What the store should hold for one archetype; as with the networked rows, the position in the
// table is the id. Replicated and Saved vary independently: Summon is replicated but not saved,
// Spawner is saved but not replicated, and LockpickAttempt is neither.
struct ArchetypeRow {
  std::string_view Name;
  bool Replicated;
  bool Saved;  // holds SaveLayer, so also PersistentId
};
const ArchetypeRow kArchetypes[] = {
    {"Area", true, true},
    {"Player", true, true},
    {"Cell", true, true},
    {"World", true, true},
    {"MainCharacter", true, true},
    {"DroppedItem", true, true},
    {"Furniture", true, true},
    {"AlchemyForm", true, false},
    {"SpellForm", true, false},
    {"Npc", true, true},
    {"Summon", true, false},
    {"Container", true, true},
    {"Flora", true, true},
    {"EnchantedItemForm", true, false},
    {"Door", true, true},
    {"Activator", true, true},
    {"Spawner", false, true},
    {"LeveledListTemplate", false, true},
    {"ContainerTemplate", false, true},
    {"ItemValues", false, true},
    {"NpcTemplate", false, true},
    {"LockpickAttempt", false, false},
};

// Checks names, replication and save membership by id. A new archetype belongs at the end of the
// table if the present ids are to stay: one put in front of MainCharacter would move it from 4 to
// 5.
TEST_F(ComposedWiring, ArchetypesTakeIdsZeroToTwentyOneInOrder) {
  auto store = Get<api::Store>();
  ASSERT_EQ(store->ArchetypeCount(), 22);
  for (std::uint8_t id = 0; id < std::size(kArchetypes); ++id) {
    const ArchetypeRow& row = kArchetypes[id];
    SCOPED_TRACE(row.Name);
    // Compared as an optional, so an id without a name fails this check and is not dereferenced.
    EXPECT_EQ(store->GetName(api::ArchetypeId(id)), std::optional<std::string>(row.Name));
    EXPECT_EQ(store->IsReplicated(api::ArchetypeId(id)), row.Replicated);
    const auto& builder = store->GetBuilder(api::ArchetypeId(id));
    // Both components are compared with the same flag, in both directions: an unsaved archetype
    // that carries a persistent id fails just as a saved one without it does.
    EXPECT_EQ(builder.Contains<SaveLayerComponent>(), row.Saved);
    EXPECT_EQ(builder.Contains<api::PersistentIdComponent>(), row.Saved);
  }
  // The game's registration keeps the ids, and binds the shape names to them.
  auto game = Get<ServerVantorArchetypeRegistration>();
  // Ties the enum to the store's numbering at two points, position 4 and the last one, 21.
  EXPECT_EQ(game->Id(VantorArchetype::MainCharacter), api::ArchetypeId(4));
  EXPECT_EQ(game->Id(VantorArchetype::LockpickAttempt), api::ArchetypeId(21));
  auto bindings = Get<api::IArchetypeShapeBindings>()->Bindings();
  // There are fewer bindings than archetypes, 18 against 22, so a position in this list is not an
  // archetype id: Summon has id 10 but is bound at position 6, and Activator has id 15 but is
  // bound at position 11. The count must hold before the list is indexed.
  ASSERT_EQ(bindings.size(), 18u);
  EXPECT_EQ(bindings[6], api::ArchetypeShapeBinding("VantorNet.SDK.Common.Archetypes.ServerSummon",
                                                    *store->GetId("Summon")));
  EXPECT_EQ(bindings[11], api::ArchetypeShapeBinding("VantorNet.SDK.Common.Archetypes.WorldActivator",
                                                     *store->GetId("Activator")));
}

// The two archetypes have a set of components in common, and each adds its own: AiStateComponent
// is on Npc alone, SummonedByComponent on Summon alone. A component moved into the common set by
// mistake shows up in one of the negative checks.
TEST_F(ComposedWiring, NpcAndSummonShareTheNpcSetOnly) {
  auto store = Get<api::Store>();
  const auto& npc = store->GetBuilder(*store->GetId("Npc"));
  const auto& summon = store->GetBuilder(*store->GetId("Summon"));
  EXPECT_TRUE(npc.Contains<RiddenByComponent>() && summon.Contains<RiddenByComponent>());
  EXPECT_TRUE(npc.Contains<LevelComponent>() && summon.Contains<LevelComponent>());
  EXPECT_TRUE(npc.Contains<AiStateComponent>());
  EXPECT_FALSE(summon.Contains<AiStateComponent>());
  EXPECT_TRUE(summon.Contains<SummonedByComponent>());
  EXPECT_FALSE(npc.Contains<SummonedByComponent>());
  // Change records follow their networked components; none for the save components.
  EXPECT_TRUE(npc.Contains<AiStateComponent::ChangeComponent>());
  EXPECT_TRUE(summon.Contains<SummonedByComponent::ChangeComponent>());
  // The record is absent because its component is: a change record must not reach an archetype
  // that does not hold the component it tracks.
  EXPECT_FALSE(summon.Contains<AiStateComponent::ChangeComponent>());
}

// One entry of the savable list. SaveName is kept apart from the type's name because the two can
// differ: BaseSkillAttributesComponent is saved as SkillAttributesComponent, and
// SpawnerStateComponent as SpawnerState.
struct SavableRow {
  std::string_view Name;
  std::string_view SaveName;
  // The save version of the type, 1 in every row but SpawnerStateComponent's, which is at 2.
  std::uint16_t Version;
};
// In registration order, which is not the protocol order: TransformComponent is entry 9 here but
// has networked id 7. The save hook test picks its entry by this position.
const SavableRow kSavable[] = {
    {"EquipmentComponent", "EquipmentComponent", 1},
    {"QuiverComponent", "QuiverComponent", 1},
    {"BaseSkillAttributesComponent", "SkillAttributesComponent", 1},
    {"EffectsAttributesComponent", "EffectsAttributesComponent", 1},
    {"SocialAttributesComponent", "SocialAttributesComponent", 1},
    {"AppearanceComponent", "AppearanceComponent", 1},
    {"CharacterIdentityComponent", "CharacterIdentityComponent", 1},
    {"BaseIdComponent", "BaseIdComponent", 1},
    {"RefIdComponent", "RefIdComponent", 1},
    {"TransformComponent", "TransformComponent", 1},
    {"ParentCellComponent", "ParentCellComponent", 1},
    {"StackCountComponent", "StackCountComponent", 1},
    {"VitalsComponent", "VitalsComponent", 1},
    {"LevelComponent", "LevelComponent", 1},
    {"SpawnOriginComponent", "SpawnOriginComponent", 1},
    {"AiIntentComponent", "AiIntentComponent", 1},
    {"DroppedItemExtraDataComponent", "DroppedItemExtraDataComponent", 1},
    {"CellSeedingComponent", "CellSeedingComponent", 1},
    {"ServerRefIdsComponent", "ServerRefIdsComponent", 1},
    {"PresenceComponent", "PresenceComponent", 1},
    {"ContainerItemsComponent", "ContainerItemsComponent", 1},
    {"ContainerTemplateComponent", "ContainerTemplateComponent", 1},
    {"LeveledListTemplateComponent", "LeveledListTemplateComponent", 1},
    {"ItemValuesComponent", "ItemValuesComponent", 1},
    {"FloraComponent", "FloraComponent", 1},
    {"NpcTemplateComponent", "NpcTemplateComponent", 1},
    {"SeedOriginComponent", "SeedOriginComponent", 1},
    {"SpawnerStateComponent", "SpawnerState", 2},
    {"LockComponent", "LockComponent", 1},
    {"LockSeedOriginComponent", "LockSeedOriginComponent", 1},
    {"DoorwayComponent", "DoorwayComponent", 1},
    {"DoorwaySeedOriginComponent", "DoorwaySeedOriginComponent", 1},
    {"SequenceComponent", "SequenceComponent", 1},
    {"ScriptVariablesComponent", "ScriptVariablesComponent", 1},
    {"LinkedPathPointsComponent", "LinkedPathPointsComponent", 1},
    {"TimeComponent", "TimeComponent", 1},
    {"SaveLayerComponent", "SaveLayerComponent", 1},
};

// Changing a save name or a version fails here, even when the type itself keeps its name.
TEST_F(ComposedWiring, SavableListWithSaveNamesAndVersions) {
  auto registry = Get<api::saves::SavableComponentRegistry>();
  // The loop indexes the registry's entries by the table's size, so the counts must agree before
  // it starts.
  ASSERT_EQ(registry->Count(), 37);
  for (std::size_t i = 0; i < std::size(kSavable); ++i) {
    SCOPED_TRACE(kSavable[i].Name);
    const auto& entry = registry->Entries()[i];
    // The descriptor's name is the bare type name, without the prefix that the networked registry
    // puts in front.
    EXPECT_EQ(entry.Type->name, kSavable[i].Name);
    EXPECT_EQ(entry.SaveName, kSavable[i].SaveName);
    EXPECT_EQ(entry.SaveVersion, kSavable[i].Version);
  }
}

// The save hooks of a savable type write its save object and read it back.
TEST_F(ComposedWiring, SavableHooksWriteAndReadTheSaveObject) {
  auto store = Get<api::Store>();
  auto manager = Get<mp::INetworkedEntityManager>();
  const auto& entries = Get<api::saves::SavableComponentRegistry>()->Entries();
  // TransformComponent's position in kSavable. The check below compares descriptor addresses, so a
  // reordered list stops the test here before the hooks of some other type are tried.
  const auto* transform = &entries[9];
  ASSERT_EQ(transform->Type, &DescriptorOf<TransformComponent>());
  // Three entities take part: one to write from, one of the same archetype to read into, and a
  // SpellForm, which has no TransformComponent.
  auto from =
      manager->CreateNetworkedEntity(*store->GetId("DroppedItem"), nullptr, std::nullopt, std::nullopt);
  auto to = manager->CreateNetworkedEntity(*store->GetId("DroppedItem"), nullptr, std::nullopt, std::nullopt);
  auto form = manager->CreateNetworkedEntity(*store->GetId("SpellForm"), nullptr, std::nullopt, std::nullopt);
  from.entity.GetComponent<TransformComponent>().SetPosition({1.5f, 2.5f, -3.0f});

  // The hooks take a write context and a load context. One empty object stands for both, as
  // neither interface leaves anything that must be implemented and this test has nothing to
  // supply.
  struct NoContext final : api::saves::ISaveWriteContext, api::saves::ISaveLoadContext {
  } context;
  api::saves::JsonSaveWriter writer(false);
  ASSERT_TRUE(transform->TryWrite(from.entity, writer, context));
  EXPECT_FALSE(transform->Has(form.entity));
  // A fresh writer, so that its empty text shows the refused write left nothing behind; the first
  // writer already holds the saved object.
  api::saves::JsonSaveWriter nothing(false);
  EXPECT_FALSE(transform->TryWrite(form.entity, nothing, context));
  EXPECT_TRUE(nothing.Text().empty());

  api::saves::JsonSaveReader reader(writer.Text());
  ASSERT_TRUE(transform->Read(to.entity, reader, context));
  // Compared exactly: 1.5 and -3 have exact float values, and the save text is expected to bring
  // them back unchanged.
  EXPECT_EQ(to.entity.GetComponent<TransformComponent>().Position().X, 1.5f);
  EXPECT_EQ(to.entity.GetComponent<TransformComponent>().Position().Z, -3.0f);
}

// What a mod's chunk callback saw.
struct Exported {
  // The export takes a plain function pointer and no user data, so the callback can only report
  // through statics. They outlive a test, which is why they are reset before the export that is
  // measured.
  static inline int calls = 0, entities = 0;
  static inline float sum_x = 0;
  static inline bool fail = false;
  // Called once for each chunk. raw and the component data run in parallel, so raw[i] and
  // values[i] belong to the same entity; n is the number of component columns and count the number
  // of entities.
  static void Callback(const mp::interop::RawEntity* raw, const mp::interop::ChunkComponent* comps,
                       std::int32_t n, std::int32_t count) {
    ++calls;
    EXPECT_EQ(n, 1);
    // The stride has to equal the type's size, or walking the data as a plain TransformComponent
    // array would land between elements.
    EXPECT_EQ(comps[0].Stride, static_cast<std::int32_t>(sizeof(TransformComponent)));
    const auto* values = static_cast<const TransformComponent*>(comps[0].Data);
    for (int i = 0; i < count; ++i) {
      EXPECT_NE(raw[i].id, 0);
      sum_x += values[i].Position().X;
    }
    entities += count;
    // Thrown from inside the walk, after the totals are updated, so that the test can see what an
    // exception does to a walk in progress.
    if (fail) throw std::runtime_error("mod failed");
  }
};

// The unified registry's hooks of a type: its size, its builder step and the
// export of its components to a mod, chunk by chunk, under the store's lock.
TEST_F(ComposedWiring, UnifiedHooksExportEveryChunkAndReleaseTheWalk) {
  auto store = Get<api::Store>();
  auto manager = Get<mp::INetworkedEntityManager>();
  const auto& hooks = mp::UnifiedComponentHooks::For<TransformComponent>();
  EXPECT_EQ(hooks.ElementSize, static_cast<std::int32_t>(sizeof(TransformComponent)));
  api::ArchetypeBuilder builder;
  hooks.AddToBuilder(builder);
  EXPECT_TRUE(builder.Contains<TransformComponent>());

  std::vector<mp::CreatedNetworkedEntity> made;
  // Two archetypes, so the entities cannot all sit in one chunk. Each gets X = 1, which makes
  // these three add 3 to the sum.
  for (const char* archetype : {"DroppedItem", "DroppedItem", "Door"}) {
    made.push_back(
        manager->CreateNetworkedEntity(*store->GetId(archetype), nullptr, std::nullopt, std::nullopt));
    made.back().entity.GetComponent<TransformComponent>().SetPosition({1.0f, 0.0f, 0.0f});
  }
  // The world is shared by the tests of this suite and may hold entities made by others. The
  // expected number is therefore counted with a query, and the calls and the sum below are only
  // given lower bounds.
  int with_transform = 0;
  store->EntityStore().Query<TransformComponent>().ForEachEntity(
      [&](TransformComponent&, const ecs::Entity&) { ++with_transform; });

  Exported::calls = Exported::entities = 0;
  Exported::sum_x = 0;
  hooks.ExportChunks(store->EntityStore(), &Exported::Callback);
  EXPECT_GE(Exported::calls, 2);  // two archetypes
  EXPECT_EQ(Exported::entities, with_transform);
  EXPECT_GE(Exported::sum_x, 3.0f);
  // Each walk opens a query loop on the store. The count is back at zero only if the export closed
  // its own.
  EXPECT_EQ(store->EntityStore().OpenQueryLoops(), 0);

  // A failing callback ends the walk too.
  Exported::fail = true;
  // The exception must pass through the export to the caller, and the loop must still be closed
  // while it unwinds.
  EXPECT_THROW(hooks.ExportChunks(store->EntityStore(), &Exported::Callback), std::runtime_error);
  // Cleared at once, because the flag is static and a later export would throw as well.
  Exported::fail = false;
  EXPECT_EQ(store->EntityStore().OpenQueryLoops(), 0);
}

// The native list, for hosts with a native registry: 43 types with zero defaults.
TEST_F(ComposedWiring, NativeRegistrationOffersItsListWithZeroDefaults) {
  // Built by hand and not taken from the host: the registry is filled from an array of
  // registrations, here with just this one.
  VantorNativeRegistration registration;
  api::INativeComponentRegistration* registrations[] = {&registration};
  api::NativeComponentRegistry registry(registrations);
  ASSERT_EQ(registry.Count(), 43);
  EXPECT_EQ(registry.Entries()[0].Type, &DescriptorOf<MainCharacterComponent>());
  // The first and last entries pin both ends of the list, positions 0 and 42 of 43.
  EXPECT_EQ(registry.Entries()[42].Type, &DescriptorOf<LinkedPathPointsComponent>());
  // Position 30 belongs to the native list and has nothing to do with the protocol, where
  // WeatherComponent has id 27. The default is held without its type, so it is cast back here.
  const auto* weather = static_cast<const WeatherComponent*>(registry.Entries()[30].Default.get());
  EXPECT_EQ(registry.Entries()[30].Type, &DescriptorOf<WeatherComponent>());
  EXPECT_EQ(weather->DirtyMask(), 0u);
  EXPECT_THROW(registry.RegisterComponent<TransformComponent>(), InvalidOperationException);
}

TEST_F(ComposedWiring, SchemaHoldsTheGameTypesTheirChangeRecordsAndTags) {
  auto all = Get<mp::AllComponentRegistry>();
  // The relay's five, four change records, the game's 67 and 65 change records.
  EXPECT_EQ(all->Count(), 5 + 4 + 67 + 65);
  EXPECT_NE(all->FindLookup<MainCharacterComponent>(), nullptr);
  EXPECT_NE(all->FindLookup<api::PersistentIdComponent>(), nullptr);
  // Being registered does not give a type a look-up: null is the expected answer for
  // TransformComponent.
  EXPECT_EQ(all->FindLookup<TransformComponent>(), nullptr);
  // The result is dropped on purpose. The call makes sure the store has been resolved before the
  // schema indices below are read.
  Get<api::Store>();
  // Indexed types first, the game's before the relay's header.
  const int main_character = ecs::StructInfo<MainCharacterComponent>::Index();
  const int persistent = ecs::StructInfo<api::PersistentIdComponent>::Index();
  const int metadata = ecs::StructInfo<mp::MetadataComponent>::Index();
  EXPECT_LT(main_character, persistent);
  EXPECT_LT(persistent, metadata);
  // The chain ends with a type that has no look-up: its index must come after the three above.
  EXPECT_LT(metadata, ecs::StructInfo<TransformComponent>::Index());
  // For the records and tags only a positive index is asked for; their order among themselves is
  // left open.
  EXPECT_GT(ecs::StructInfo<RiddenByComponent::ChangeComponent>::Index(), 0);
  EXPECT_GT(ecs::StructInfo<mp::AreaScopeComponent::ChangeComponent>::Index(), 0);
  EXPECT_GT(ecs::TagInfo<VantorCellHandoffTag>::Index(), 0);
  EXPECT_GT(ecs::TagInfo<LoadDoorTraversalTag>::Index(), 0);
}

// Goes one step beyond the builder checks: it creates the entities and looks at what they really
// carry, including the layer value that each scope archetype starts with.
TEST_F(ComposedWiring, WorldScopeEntityCarriesItsLayerComponentsChangeRecordsAndPersistentId) {
  auto store = Get<api::Store>();
  auto manager = Get<mp::INetworkedEntityManager>();
  auto world = manager->CreateNetworkedEntity(*store->GetId("World"), nullptr, std::nullopt, std::nullopt);
  const ecs::Entity& e = world.entity;
  ASSERT_TRUE(e.IsAlive());
  EXPECT_EQ(e.GetComponent<SaveLayerComponent>().Layer, SaveLayer::Global);
  EXPECT_TRUE(e.HasComponent<api::PersistentIdComponent>());
  EXPECT_TRUE(e.HasComponent<mp::MetadataComponent>());
  // The component type is the lambda's only template parameter and no argument can supply it, so
  // the calls have to spell out operator() with the type.
  auto both = [&]<class T>() {
    SCOPED_TRACE(DescriptorOf<T>().name);
    EXPECT_TRUE(e.HasComponent<T>());
    EXPECT_TRUE(e.HasComponent<typename T::ChangeComponent>());
  };
  both.operator()<WorldStateComponent>();
  both.operator()<DifficultyComponent>();
  both.operator()<ScalingComponent>();
  both.operator()<TimeComponent>();
  both.operator()<ScriptPolicyDefaultComponent>();
  both.operator()<ServerRefIdsComponent>();
  both.operator()<LoadOrderComponent>();

  // The other scopes carry their layers.
  auto player = manager->CreateNetworkedEntity(*store->GetId("Player"), nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(player.entity.GetComponent<SaveLayerComponent>().Layer, SaveLayer::Player);
  EXPECT_TRUE(player.entity.HasComponent<NicknameComponent::ChangeComponent>());
  // The Player archetype mixes the game's components with the relay's, and both kinds bring their
  // change records.
  EXPECT_TRUE(player.entity.HasComponent<mp::PlayerScopeComponent::ChangeComponent>());
  auto area = manager->CreateNetworkedEntity(*store->GetId("Area"), nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(area.entity.GetComponent<SaveLayerComponent>().Layer, SaveLayer::Area);
  EXPECT_TRUE(area.entity.HasComponent<WeatherComponent>());
  auto cell = manager->CreateNetworkedEntity(*store->GetId("Cell"), nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(cell.entity.GetComponent<SaveLayerComponent>().Layer, SaveLayer::Cell);
  EXPECT_TRUE(cell.entity.HasComponent<CellSeedingComponent::ChangeComponent>());
}

// The all-component registry's look-up finds a main character by its player,
// and its write keeps the index current.
TEST_F(ComposedWiring, MainCharacterIsFoundByItsPlayerId) {
  auto store = Get<api::Store>();
  auto manager = Get<mp::INetworkedEntityManager>();
  const auto* lookup = Get<mp::AllComponentRegistry>()->FindLookup<MainCharacterComponent>();
  ASSERT_NE(lookup, nullptr);
  auto character =
      manager->CreateNetworkedEntity(*store->GetId("MainCharacter"), nullptr, std::nullopt, api::PlayerId(9));
  // Works on a copy and hands it back through the look-up's Write. Setting the id on the stored
  // component directly would bypass that write, which is the step under test.
  MainCharacterComponent bound = character.entity.GetComponent<MainCharacterComponent>();
  bound.SetPlayerId(api::PlayerId(9));
  lookup->Write(character.entity, &bound);
  // Find takes the key by address and untyped, so the keys are named locals of exactly the key's
  // type.
  const api::PlayerId nine(9), ten(10);
  auto found = lookup->Find(store->EntityStore(), &nine);
  // Exactly one match relies on no other test in this suite giving a main character to player 9 in
  // the shared world. It also guards the index access that follows.
  ASSERT_EQ(found.Count(), 1);
  EXPECT_EQ(found[0], character.entity);
  // A key nobody has gives an empty result.
  EXPECT_EQ(lookup->Find(store->EntityStore(), &ten).Count(), 0);
}

// Applies deltas straight through the job registry, without a connection. Two main characters with
// different owners receive the same position, and only the sender's own may take it.
TEST_F(ComposedWiring, ClientTransformDeltaForItsOwnEntityAppliesWithChangeTracking) {
  auto store = Get<api::Store>();
  auto manager = Get<mp::INetworkedEntityManager>();
  auto jobs = Get<mp::NetworkedComponentJobRegistry>();
  auto tracking = Get<mp::IChangeTrackingStore>();
  const api::PlayerId owner(1);
  auto character =
      manager->CreateNetworkedEntity(*store->GetId("MainCharacter"), nullptr, std::nullopt, owner);
  auto other =
      manager->CreateNetworkedEntity(*store->GetId("MainCharacter"), nullptr, std::nullopt, api::PlayerId(2));

  TransformComponent moved;
  moved.SetPosition({10.0f, 20.0f, 30.0f});
  // Builds the body in the order ApplyDelta reads it: component id, target, changed values. There
  // is no message header in front, as the times come from the context set up below.
  auto delta = [&](mp::NetworkId target) {
    transport::NetDataWriter body;
    body.Put(static_cast<std::uint8_t>(7));  // TransformComponent's id
    target.Serialize(body);
    moved.WriteDelta(body);
    return body;
  };

  // Neither this context nor the sender below is mentioned again: ApplyDelta is given only the
  // reader and finds both by itself. They must stay alive until the second delta has been applied.
  auto context = mp::ComponentWriteContext::EnterServerApplyDelta(30, 10, tracking.get());
  auto sender = mp::DeltaApplyContext::WithAuthoritativeSender(owner);
  {
    auto body = delta(character.id);
    transport::NetDataReader reader(body);
    EXPECT_TRUE(jobs->ApplyDelta(reader));
  }
  const auto& stored = character.entity.GetComponent<TransformComponent>();
  // Within 0.05 and not exact, unlike the save round trip: the check leaves room for precision
  // lost in the delta's encoding.
  EXPECT_NEAR(stored.Position().X, 10.0f, 0.05f);
  EXPECT_NEAR(stored.Position().Z, 30.0f, 0.05f);
  // Asks only that a stamp was recorded, not which time it holds.
  EXPECT_NE(character.entity.GetComponent<TransformComponent::ChangeComponent>().PositionLastChanged, 0u);

  // Not the sender's entity: nothing changes.
  {
    auto body = delta(other.id);
    transport::NetDataReader reader(body);
    // The return value is left unchecked on purpose; what counts is that the other entity stays as
    // it was.
    jobs->ApplyDelta(reader);
  }
  // An exact zero, the position it was created with; an applied delta would have made it about 10.
  EXPECT_EQ(other.entity.GetComponent<TransformComponent>().Position().X, 0.0f);
}

}  // namespace
}  // namespace halvern::relay::server::vantor
