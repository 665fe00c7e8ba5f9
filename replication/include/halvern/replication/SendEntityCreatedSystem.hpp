#pragma once
// Announces networked entities that entered a replicated scope: per send
// scope, one entity-created packet for every entity still tagged
// LocallyCreatedEntityTag, then the tags are removed (so each entry into a
// scope is announced once). The derived system picks the scopes, narrows the
// query per scope, writes the packet header and sends.
//
// Packet: header (the server's: VarUShort 7, the scope entity's NetworkId),
// entity count (int32), per entity its NetworkId, archetype byte and owner
// (VarUShort), then the snapshot sections of the entities' components.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "halvern/api/PlayerId.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/RelayMessageCode.hpp"
#include "halvern/replication/SnapshotEntities.hpp"
#include "halvern/transport/NetDataWriter.hpp"
#include "kelpie/ecs/Query.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::api::multiplayer {

using kelpie::engine::ecs::QueryFilter;

// One send scope.
struct SendContext {
  static constexpr std::uint8_t kWorld = 0, kPlayer = 1, kArea = 2, kCell = 3;

  std::uint8_t Kind = kWorld;
  PlayerId Player{};            // the player of a player scope, else 0
  std::optional<Entity> Scope;  // empty for the world scope

  static SendContext FromArea(const Entity& area) { return SendContext{kArea, PlayerId(), area}; }
};

// Writes the snapshot sections of every networked component for the
// entities a filter selects (the explicit entity first when given). No
// filter writes the explicit entity alone, walking no query (a scope that
// holds nothing costs its snapshot no per-type walk).
class INetworkedSnapshotWriter {
 public:
  virtual ~INetworkedSnapshotWriter() = default;
  virtual void WriteSnapshot(kelpie::engine::ecs::EntityStore& store,
                             const std::shared_ptr<QueryFilter>& filter, std::optional<Entity> entity,
                             transport::NetDataWriter& writer) = 0;
  // The same, handing `found` the entities the sections list, in their
  // order, before the first section: a caller that lists them ahead of the
  // sections needs no walk of its own. This default finds them twice.
  using FoundEntities = std::function<void(const SnapshotEntities&)>;
  virtual void WriteSnapshot(kelpie::engine::ecs::EntityStore& store,
                             const std::shared_ptr<QueryFilter>& filter, std::optional<Entity> entity,
                             transport::NetDataWriter& writer, const FoundEntities& found);
};

// The EntityCreatedMessageHeader of a context: its scope entity's NetworkId
// (the zero id for the world scope or a scope entity that is gone).
void WriteEntityCreatedHeader(transport::NetDataWriter& writer, const SendContext& context);

class SendEntityCreatedSystemBase : public kelpie::engine::ecs::QuerySystem<MetadataComponent> {
 public:
  SendEntityCreatedSystemBase(std::string name, INetworkedSnapshotWriter& jobs);

  // Requires MetadataComponent and LocallyCreatedEntityTag.
  static QueryFilter& SetupBaseFilter(QueryFilter& filter);

  // Sends one scope's announcements; the derived system calls it once per
  // send scope from its OnUpdate. Nothing is written for a scope without
  // marked entities.
  void OnUpdate(const SendContext& context);

 protected:
  // The per-tick update: calls OnUpdate(context) for each send scope.
  using kelpie::engine::ecs::QuerySystem<MetadataComponent>::OnUpdate;
  // Must call SetupBaseFilter; may narrow further.
  virtual QueryFilter& SetupFilter(QueryFilter& filter, const SendContext& context) = 0;
  // Writes the EntityCreatedMessageHeader (WriteEntityCreatedHeader); the
  // base writes the count and the rest.
  virtual void CreatePacketHeader(transport::NetDataWriter& writer, const SendContext& context) = 0;
  virtual void Send(transport::NetDataWriter& writer, const SendContext& context) = 0;

 private:
  struct CacheKey {
    kelpie::engine::ecs::EntityStore* store;
    bool has_scope;
    std::int32_t id;
    std::int16_t revision;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
  };
  struct CacheKeyHash {
    std::size_t operator()(const CacheKey& k) const noexcept {
      return std::hash<const void*>{}(k.store) ^ (static_cast<std::size_t>(k.id) * 397u) ^
             static_cast<std::size_t>(static_cast<std::uint16_t>(k.revision)) ^
             (k.has_scope ? 0x9e3779b9u : 0u);
    }
  };
  using Query = kelpie::engine::ecs::ArchetypeQuery<MetadataComponent>;

  // The scope's query, built on its first use.
  Query& QueryOf(kelpie::engine::ecs::EntityStore& store, const SendContext& context);

  INetworkedSnapshotWriter& jobs_;
  std::unordered_map<CacheKey, std::unique_ptr<Query>, CacheKeyHash> queries_;
};

}  // namespace halvern::api::multiplayer
