// The main character's PlayerId decides which entity every look-up by player
// finds, so only the server writes it: a client's delta for it is dropped,
// even for the client's own main character. Its own executable: the store
// schema is one per process.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "halvern/game/GameComponents.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/DefaultNetworkedComponentJobRegistration.hpp"
#include "halvern/replication/DefaultNetworkedComponentRegistration.hpp"
#include "halvern/replication/DeltaApplyContext.hpp"
#include "halvern/replication/NetworkedComponentInstances.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "kelpie/ecs/Ecs.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::api::multiplayer;
using halvern::relay::common::vantor::ecs::components::MainCharacterComponent;
namespace kecs = kelpie::engine::ecs;

namespace {

// Builds a server-side world from an entity store, a component registry and the jobs that apply
// packets, then sends it deltas with and without a client as sender. The schema is set up once,
// before the first store exists. SendPlayerId writes a delta body and applies it at once, and the
// sender scope around that call decides whether the value is taken or dropped. FoundFor asks the
// index rather than the component, so a case can tell whether both agree.
void EnsureSchema() {
  // Both are static: a second World skips the registration, and aot is still there after the call
  // returns.
  static std::once_flag once;
  static kecs::NativeAOT aot;
  std::call_once(once, [] {
    // The second type argument is the value an indexed component is looked up by. FoundFor needs
    // the one from MainCharacterComponent to PlayerId.
    aot.RegisterIndexedComponentStruct<MetadataComponent, NetworkId>()
        .RegisterIndexedComponentStruct<InScopeComponent, Entity>()
        .RegisterComponent<AreaScopeComponent>()
        .RegisterComponent<CellScopeComponent>()
        .RegisterComponent<PlayerScopeComponent>()
        .RegisterComponent<EmptyScopeDeletionComponent>()
        .RegisterIndexedComponentStruct<MainCharacterComponent, PlayerId>()
        .RegisterComponent<MainCharacterComponent::ChangeComponent>()
        .RegisterTag<LocallyCreatedEntityTag>();
    // This reads what aot has collected, so each type has to be registered before it.
    kecs::SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  });
}

// Makes the manager and the jobs act for the server, whoever is named as the sender of a delta.
struct ServerIds final : IPlayerIdProvider {
  PlayerId GetPlayerId() const override { return PlayerId::Server; }
};

// The main character after the core's components, as the game registers it.
struct MainCharacterRegistration final : INetworkedComponentRegistration {
  void Register(NetworkedComponentRegistry& registry) override {
    registry.RegisterComponent<MainCharacterComponent>(DeliveryMethod::ReliableOrdered);
  }
};

// The order of the members matters: each is built from references or pointers to those above it,
// and destruction runs the other way, so the store goes last.
class World {
 public:
  // The comma expression runs EnsureSchema first and then passes nullptr on, so the schema is
  // ready before the EntityStore inside the holder is constructed.
  World() : store_((EnsureSchema(), nullptr)) {}
  kecs::EntityStore& Store() { return store_.value; }
  NetworkedComponentId MainCharacterId() {
    return registry_.GetNetworkedComponentId<MainCharacterComponent>();
  }

  Entity MainCharacter(NetworkId id, PlayerId owner) {
    MainCharacterComponent m;
    m.SetPlayerId(owner);
    // SetPlayerId raises the dirty bit. Without this, the later check that a dropped delta leaves
    // the component clean would fail.
    m.ClearDirty();
    return Store().CreateEntity(MetadataComponent(id, ArchetypeId(1), owner), m);
  }
  // One delta packet body (from the component id on) setting PlayerId, applied as sender.
  bool SendPlayerId(NetworkId id, PlayerId value, std::optional<PlayerId> sender) {
    // A fresh component has only the bit set on the next line, so the delta carries PlayerId
    // alone. A value equal to the default would set no bit.
    MainCharacterComponent m;
    m.SetPlayerId(value);
    transport::NetDataWriter w;
    // Component id, entity id, then the delta: ApplyDelta reads them in this order.
    w.Put(MainCharacterId().Value);
    id.Serialize(w);
    m.WriteDelta(w);
    transport::NetDataReader r(w);
    if (!sender) return jobs_.ApplyDelta(r);
    // Without a sender the delta above counts as the server's own write. Here the named scope
    // object lives until ApplyDelta has returned; a temporary would end before the call.
    auto scope = DeltaApplyContext::WithAuthoritativeSender(*sender);
    return jobs_.ApplyDelta(r);
  }
  std::int32_t FoundFor(PlayerId player) {
    return kecs::IndexExtensions::ComponentIndex<MainCharacterComponent>(Store())[player].Count();
  }

 private:
  // The unused nullptr_t parameter gives the comma expression in World's constructor something to
  // initialise, while the store itself is default-constructed in place.
  struct StoreHolder {
    explicit StoreHolder(std::nullptr_t) {}
    kecs::EntityStore value;
  };
  StoreHolder store_;
  ServerIds ids_;
  NetworkedEntityManager manager_{store_.value,
                                  [](ArchetypeId, const EntityBatchFill&, bool) -> Entity {
                                    // Entities here are created directly in the store, so a call
                                    // to this archetype callback is unexpected and ends the test
                                    // with an exception.
                                    throw InvalidOperationException("no archetypes in this world");
                                  },
                                  ids_};
  DefaultNetworkedComponentRegistration core_;
  MainCharacterRegistration game_;
  INetworkedComponentRegistration* registrations_[2] = {&core_, &game_};
  NetworkedComponentRegistry registry_{registrations_};
  PredictionDeltaHooks hooks_;
  DefaultNetworkedComponentJobRegistration job_registration_{
      TypeList<AreaScopeComponent, CellScopeComponent, PlayerScopeComponent, EmptyScopeDeletionComponent,
               MainCharacterComponent>{},
      manager_, ids_, hooks_};
  INetworkedComponentJobRegistration* job_registrations_[1] = {&job_registration_};
  NetworkedComponentJobRegistry jobs_{registry_, job_registrations_};
};

}  // namespace

TEST(MainCharacterAuthorityTest, AClientCannotRewriteItsPlayerId) {
  // The drop tested below depends on this flag, so losing it stops the build.
  static_assert(MainCharacterComponent::kServerAuthoritative);

  World world;
  const NetworkId own(1, PlayerId(3)), other(2, PlayerId(5));
  Entity mine = world.MainCharacter(own, PlayerId(3));
  world.MainCharacter(other, PlayerId(5));

  // Client 3 claims player 5's id for its own main character: dropped, with one warning.
  logging::ScopedLogCapture capture;
  // True although the delta is dropped: the result does not tell whether the value was applied, so
  // the checks below look at the component and the index.
  EXPECT_TRUE(world.SendPlayerId(own, PlayerId(5), PlayerId(3)));
  EXPECT_EQ(mine.GetComponent<MainCharacterComponent>().PlayerId(), PlayerId(3));
  EXPECT_FALSE(mine.GetComponent<MainCharacterComponent>().IsDirty());
  // Had the claim been applied, player 5 would be found twice and player 3 not at all.
  EXPECT_EQ(world.FoundFor(PlayerId(5)), 1);
  EXPECT_EQ(world.FoundFor(PlayerId(3)), 1);
  ASSERT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(capture.Records()[0].message,
            "Dropping delta for server-authoritative \"MainCharacterComponent\" entity NetId[PlayerId[3], 1] "
            "from client PlayerId[3]");

  // The server's own write moves the entity in the index.
  EXPECT_TRUE(world.SendPlayerId(own, PlayerId(7), std::nullopt));
  EXPECT_EQ(mine.GetComponent<MainCharacterComponent>().PlayerId(), PlayerId(7));
  EXPECT_EQ(world.FoundFor(PlayerId(7)), 1);
  // The old key must lose the entity as well; otherwise a look-up for player 3 would still find
  // it.
  EXPECT_EQ(world.FoundFor(PlayerId(3)), 0);
}
