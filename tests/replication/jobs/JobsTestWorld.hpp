/*
 * Builds a small live world for replication tests and captures what a delta sender would put on
 * the wire. A JobsWorld owns the store, and a SenderHarness attaches that store to a system root
 * holding one RecordingSender. Each harness update runs the sender's OnUpdate, which walks the
 * changes and ends in overrides that append a copy of every packet to a vector the test reads. The
 * clock is shared by pointer, so a time set on the harness shows in later headers. Declare the
 * world before the harness, because the harness still uses the store when it is destroyed.
 */
#pragma once
// A store with the core networked components and their change records, the
// networked component registry (core ids 0-3, then the save components 4
// and 5), the entity manager and the job registry built from the core
// instance list. Several worlds may live at once (one schema per process).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halvern/replication/ChangeTrackingStore.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/DefaultNetworkedComponentJobRegistration.hpp"
#include "halvern/replication/DefaultNetworkedComponentRegistration.hpp"
#include "halvern/replication/NetworkedComponentInstances.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/SendComponentDeltaSystemBase.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace halvern::api::multiplayer::test {

namespace ecs = kelpie::engine::ecs;
using transport::NetDataReader;
using transport::NetDataWriter;
using Bytes = std::vector<std::uint8_t>;

// Must run before the first store is built; later calls find the flag set and return. The builder
// is static, so the captureless lambda can use it. A component type that a test puts in a
// JobsWorld belongs in this list, with its change record if writes to it are tracked.
inline void EnsureSchema() {
  static std::once_flag once;
  static ecs::NativeAOT aot;
  std::call_once(once, [] {
    aot.RegisterIndexedComponentStruct<MetadataComponent, NetworkId>()
        .RegisterIndexedComponentStruct<InScopeComponent, Entity>()
        .RegisterComponent<AreaScopeComponent>()
        .RegisterComponent<CellScopeComponent>()
        .RegisterComponent<PlayerScopeComponent>()
        .RegisterComponent<EmptyScopeDeletionComponent>()
        .RegisterComponent<PlayerSaveStateComponent>()
        .RegisterComponent<PlayerSaveStatusComponent>()
        .RegisterComponent<AreaScopeComponent::ChangeComponent>()
        .RegisterComponent<EmptyScopeDeletionComponent::ChangeComponent>()
        .RegisterTag<LocallyCreatedEntityTag>();
    ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  });
}

struct ServerIds final : IPlayerIdProvider {
  PlayerId GetPlayerId() const override { return PlayerId::Server; }
};

// The game registers the save components after the core's four.
struct SaveComponentsRegistration final : INetworkedComponentRegistration {
  // The order of the two calls matters: it gives the first component id 4 and the second id 5.
  void Register(NetworkedComponentRegistry& registry) override {
    registry.RegisterComponent<PlayerSaveStateComponent>(DeliveryMethod::ReliableOrdered);
    registry.RegisterComponent<PlayerSaveStatusComponent>(DeliveryMethod::ReliableOrdered);
  }
};

inline Bytes ToBytes(const NetDataWriter& w) { return Bytes(w.AsSpan().begin(), w.AsSpan().end()); }

// The bytes of the component's full form (compares whole values).
template <class T>
Bytes FullForm(const T& component) {
  NetDataWriter w;
  component.Serialize(w);
  return ToBytes(w);
}

class JobsWorld {
 public:
  // The comma expression runs EnsureSchema first and then yields nullptr, which only serves to
  // pick the holder's constructor. As store_ is the first member, the schema exists before any
  // other member is built.
  JobsWorld() : store_((EnsureSchema(), nullptr)) {}

  ecs::EntityStore& Store() { return store_.value; }
  NetworkedEntityManager& Manager() { return manager_; }
  NetworkedComponentRegistry& Registry() { return registry_; }
  NetworkedComponentJobRegistry& Jobs() { return jobs_; }

  // A networked entity with the given id and owner, and the components.
  template <class... C>
  Entity Make(NetworkId id, PlayerId owner, const C&... components) {
    // The player inside the id and the owner are separate arguments and are not compared here, so
    // a test has to pass matching ones itself.
    return Store().CreateEntity(MetadataComponent(id, ArchetypeId(1), owner), components...);
  }

 private:
  // Gives the constructor an argument to evaluate before the store inside is default constructed;
  // a bare EntityStore member would leave no place for the schema call.
  struct StoreHolder {
    explicit StoreHolder(std::nullptr_t) {}
    ecs::EntityStore value;
  };

  // Members are built in the order declared and each uses only earlier ones: the manager takes the
  // store and ids, the job registration takes the manager and hooks, and the job registry takes
  // the component registry. Keep that order when adding a member.
  StoreHolder store_;
  ServerIds ids_;
  NetworkedEntityManager manager_{store_.value,
                                  [](ArchetypeId, const EntityBatchFill&, bool) -> Entity {
                                    // Entities here come from Make, so a spawn by archetype throws
                                    // instead of yielding an empty entity.
                                    throw InvalidOperationException("no archetypes in this world");
                                  },
                                  ids_};
  DefaultNetworkedComponentRegistration core_registration_;
  SaveComponentsRegistration save_registration_;
  // Core registration comes first so that ids 0-3 go to the core components.
  INetworkedComponentRegistration* registrations_[2] = {&core_registration_, &save_registration_};
  NetworkedComponentRegistry registry_{registrations_};
  PredictionDeltaHooks hooks_;
  DefaultNetworkedComponentJobRegistration job_registration_{CoreNetworkedComponentInstances{}, manager_,
                                                             ids_, hooks_};
  INetworkedComponentJobRegistration* job_registrations_[1] = {&job_registration_};
  NetworkedComponentJobRegistry jobs_{registry_, job_registrations_};
};

// A delta sender that records what it hands over.
template <class T>
class RecordingSender final : public SendComponentDeltaSystemBase<T> {
 public:
  enum class Route { ExceptOwner, ToOwner, Oversize };
  struct Packet {
    Route route;
    PlayerId owner;
    // Matters for Oversize, where the owner's copy and the others' copy share one route; the other
    // two routes fix it to true or false.
    bool to_owner;
    Bytes bytes;
    // Lets a test compare whole packet lists, so route, owner and order are checked along with the
    // bytes.
    friend bool operator==(const Packet&, const Packet&) = default;
  };

  // The time is read through the pointer at each call, so the pointed-to value must outlive the
  // sender. The final true makes the base clear the masks of sent entries; with false the same
  // change would go out again on the next update.
  RecordingSender(std::uint32_t* time, NetworkedComponentId id)
      : SendComponentDeltaSystemBase<T>([time] { return *time; }, id, true) {}

  // Empty means no limit, so all entries of one owner in a scope share a packet.
  std::optional<std::int32_t> limit;
  std::vector<SendContext> contexts{SendContext{}};
  std::vector<Packet> packets;
  // Result of the latest begin call; false means no dirty entity was found and no context was
  // visited.
  bool began = false;
  // The world scope's packets from the walk that finds the owners
  // (BeginSendWithWorld); the world context in `contexts` is then passed over.
  bool world_in_walk = false;

  using SendComponentDeltaSystemBase<T>::CreatePacketHeader;

 protected:
  void OnUpdate() override {
    began = world_in_walk ? this->BeginSendWithWorld() : this->BeginSend();
    if (!began) return;
    for (const SendContext& context : contexts)
      if (!world_in_walk || context.Kind != SendContext::kWorld) this->Send(context);
  }
  std::optional<std::int32_t> MaxPacketSize() override { return limit; }
  void SendExceptOwner(PlayerId owner, NetDataWriter& packet, const SendContext&) override {
    packets.push_back({Route::ExceptOwner, owner, false, ToBytes(packet)});
  }
  void SendToOwner(PlayerId owner, NetDataWriter& packet, const SendContext&) override {
    packets.push_back({Route::ToOwner, owner, true, ToBytes(packet)});
  }
  void SendOversize(PlayerId owner, NetDataWriter& packet, const SendContext&, bool to_owner) override {
    packets.push_back({Route::Oversize, owner, to_owner, ToBytes(packet)});
  }
};

// Runs one update of a sender over the world's store.
template <class T>
class SenderHarness {
 public:
  // The root owns the sender and this class keeps only a reference to it.
  SenderHarness(JobsWorld& world, NetworkedComponentId id)
      : sender_(root_.Add<RecordingSender<T>>(&time_, id)) {
    root_.AddStore(world.Store());
  }
  // Detaches the store while the world is still alive.
  ~SenderHarness() { root_.RemoveStore(*store_of_root()); }
  RecordingSender<T>& Sender() { return sender_; }
  void SetTime(std::uint32_t time) { time_ = time; }
  void Update() {
    // Leaves only this update's packets for the test to see, even when the sender finds nothing to
    // send.
    sender_.packets.clear();
    root_.Update(ecs::UpdateTick{});
  }

 private:
  ecs::EntityStore* store_of_root() { return root_.Stores().front(); }
  // Declared before the root, so it outlives the sender that holds its address.
  std::uint32_t time_ = 0;
  ecs::SystemRoot root_;
  RecordingSender<T>& sender_;
};

}  // namespace halvern::api::multiplayer::test
