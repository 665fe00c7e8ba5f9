/*
 * Sets up a small server world in which replication code can run without a network. Building a
 * ReplicationWorld registers the component schema first and then creates the store and the objects
 * that refer to it. Tests add scope entities, which are entered in the scope table as they are
 * made, then fill the player lists and place entities in the scopes. Whatever the code under test
 * sends ends up in the recording sender, where its recipients and bytes can be compared.
 */
#pragma once
// A store with the networked world's core types (the scope components and
// tags), the core's networked registry, jobs and entity manager, a scope
// table the test fills and a sender that records what it is handed.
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
#include "halvern/replication/NetworkedWorldTypes.hpp"
#include "halvern/server/world/replication/ReplicationScopes.hpp"
#include "halvern/server/world/replication/ReplicationSender.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace halvern::relay::server::replication::test {

namespace ecs = kelpie::engine::ecs;
namespace mp = api::multiplayer;
using Bytes = std::vector<std::uint8_t>;
using transport::NetDataReader;

// Runs the registration once per process however many worlds the tests build. The type registry is
// static, so the pointer passed to the bootstrap stays valid after the call.
inline void EnsureSchema() {
  static std::once_flag once;
  static ecs::NativeAOT aot;
  std::call_once(once, [] {
    mp::RegisterNetworkedWorldTypes(aot)
        .RegisterComponent<mp::PlayerSaveStateComponent>()
        .RegisterComponent<mp::PlayerSaveStatusComponent>()
        .RegisterComponent<mp::AreaScopeComponent::ChangeComponent>()
        .RegisterComponent<mp::CellScopeComponent::ChangeComponent>()
        .RegisterComponent<mp::PlayerScopeComponent::ChangeComponent>()
        .RegisterComponent<mp::EmptyScopeDeletionComponent::ChangeComponent>();
    ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  });
}

// Answers as the server, so the manager and the jobs built with it act on the server's side.
struct ServerIds final : mp::IPlayerIdProvider {
  PlayerId GetPlayerId() const override { return PlayerId::Server; }
};

inline Bytes ToBytes(const NetDataWriter& w) { return Bytes(w.AsSpan().begin(), w.AsSpan().end()); }

// What a send was: to one player, or to a list but one.
struct SentPacket {
  // Set for a send to one player; players is then empty and except unset. For a send to a list it
  // is unset, which is how tests tell the two kinds apart.
  std::optional<PlayerId> one;
  std::vector<PlayerId> players;
  std::optional<PlayerId> except;
  Bytes bytes;
  DeliveryMethod method;

  // Who gets it, in list order.
  std::vector<PlayerId> Recipients() const {
    if (one) return {*one};
    std::vector<PlayerId> out;
    // With players 1, 2, 3 and except 2 this gives 1, 3. An except that is not in the list removes
    // nobody.
    for (PlayerId p : players)
      if (!except || p != *except) out.push_back(p);
    return out;
  }
};

class RecordingSender final : public IReplicationSender {
 public:
  void SendToOne(PlayerId player, const NetDataWriter& packet, DeliveryMethod method) override {
    // The bytes are copied out of the writer, so the record stays right when the caller reuses or
    // destroys it.
    sent.push_back({player, {}, std::nullopt, ToBytes(packet), method});
  }
  void SendToMany(const std::vector<PlayerId>& players, std::optional<PlayerId> except,
                  const NetDataWriter& packet, DeliveryMethod method) override {
    sent.push_back({std::nullopt, players, except, ToBytes(packet), method});
  }
  std::optional<std::int32_t> MaxPacketSize(DeliveryMethod method) const override {
    // Only unreliable sends can have a limit, and only after a test has set one; until then the
    // answer is nullopt for every method.
    return method == DeliveryMethod::Unreliable ? limit : std::nullopt;
  }
  std::optional<std::int32_t> limit;
  std::vector<SentPacket> sent;
};

class ReplicationWorld {
 public:
  // The comma expression runs EnsureSchema before the store is constructed. store_ is the first
  // member, so the schema is in place before any other member is built too.
  ReplicationWorld() : store_((EnsureSchema(), nullptr)) {}

  ecs::EntityStore& Store() { return store_.value; }
  mp::NetworkedEntityManager& Manager() { return manager_; }
  mp::NetworkedComponentRegistry& Registry() { return registry_; }
  mp::NetworkedComponentJobRegistry& Jobs() { return jobs_; }
  ScopeTable& Scopes() { return scopes_; }
  RecordingSender& Sender() { return sender_; }

  // Leaves out the scope component, which places the entity in the world scope. Nothing is added
  // to the scope table.
  template <class... C>
  Entity Make(mp::NetworkId id, PlayerId owner, const C&... components) {
    return Store().CreateEntity(mp::MetadataComponent(id, api::ArchetypeId(9), owner), components...);
  }
  // Like Make, but with the scope given as an entity, usually one returned by Area, Cell or
  // Player.
  template <class... C>
  Entity MakeIn(const Entity& scope, mp::NetworkId id, PlayerId owner, const C&... components) {
    return Store().CreateEntity(mp::MetadataComponent(id, api::ArchetypeId(9), owner),
                                mp::InScopeComponent{scope}, components...);
  }
  // Scope entities as the world state makes them.
  Entity Area(const AreaId& area, std::uint32_t sequence) {
    // The component is filled in before the entity is created, because the entity gets its own
    // copy and later changes to c would not reach it.
    mp::AreaScopeComponent c;
    c.SetArea(area);
    Entity e = Store().CreateEntity(mp::MetadataComponent(mp::NetworkId(sequence, PlayerId::Server),
                                                          api::ArchetypeId(0), PlayerId::Server),
                                    c);
    e.AddTag<mp::ScopeEntityTag>();
    // Ties the area to its entity in the table. Tests take this entry out again to get a scope
    // entity that has no entry.
    scopes_.AddArea(area, e);
    return e;
  }
  Entity Cell(const FullCellId& cell, std::uint32_t sequence) {
    mp::CellScopeComponent c;
    c.SetCell(cell);
    Entity e = Store().CreateEntity(mp::MetadataComponent(mp::NetworkId(sequence, PlayerId::Server),
                                                          api::ArchetypeId(2), PlayerId::Server),
                                    c);
    e.AddTag<mp::ScopeEntityTag>();
    scopes_.AddCell(cell, e);
    return e;
  }
  Entity Player(PlayerId player, std::uint32_t sequence) {
    mp::PlayerScopeComponent c;
    c.SetPlayer(player);
    Entity e = Store().CreateEntity(mp::MetadataComponent(mp::NetworkId(sequence, PlayerId::Server),
                                                          api::ArchetypeId(1), PlayerId::Server),
                                    c);
    e.AddTag<mp::ScopeEntityTag>();
    // Connects the player as well as recording its scope entity, so the player counts among the
    // recipients of world-wide sends from here on.
    scopes_.Connect(player, e);
    return e;
  }

 private:
  // Exists to give the store a constructor argument: the null pointer carries no data, it only
  // lets the member initializer run EnsureSchema first.
  struct StoreHolder {
    explicit StoreHolder(std::nullptr_t) {}
    ecs::EntityStore value;
  };

  // The order of the members matters. The manager, registries and jobs take references to members
  // above them, so those must be constructed earlier and are destroyed later.
  StoreHolder store_;
  ServerIds ids_;
  mp::NetworkedEntityManager manager_{store_.value,
                                      [](api::ArchetypeId, const mp::EntityBatchFill&, bool) -> Entity {
                                        // Entities here are created straight in the store by Make
                                        // and its relatives. Code that asks the manager to build
                                        // one from an archetype fails with this exception.
                                        throw InvalidOperationException("no archetypes in this world");
                                      },
                                      ids_};
  mp::DefaultNetworkedComponentRegistration core_registration_;
  mp::INetworkedComponentRegistration* registrations_[1] = {&core_registration_};
  mp::NetworkedComponentRegistry registry_{registrations_};
  mp::PredictionDeltaHooks hooks_;
  mp::DefaultNetworkedComponentJobRegistration job_registration_{mp::CoreNetworkedComponentInstances{},
                                                                 manager_, ids_, hooks_};
  mp::INetworkedComponentJobRegistration* job_registrations_[1] = {&job_registration_};
  mp::NetworkedComponentJobRegistry jobs_{registry_, job_registrations_};
  ScopeTable scopes_;
  RecordingSender sender_;
};

inline AreaId MakeArea(const char* name) { return AreaId(name, false); }
inline FullCellId MakeCell(const char* area, const char* cell) {
  return FullCellId(AreaId(area, false), api::CellId(cell, false));
}

}  // namespace halvern::relay::server::replication::test
