#pragma once
// The header every networked entity carries, the links of entities to their
// scopes, and the scope tags.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "halvern/api/ArchetypeId.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/NetworkId.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::api::multiplayer {

using kelpie::engine::ecs::Entity;

// Packed to 9 bytes (network id sequence at 0, its player at 4, archetype at
// 6, owner at 7): mods read it in place through the chunk export.
#pragma pack(push, 1)
struct MetadataComponent {
  static constexpr std::string_view kTypeName = "MetadataComponent";
  static constexpr std::string_view kFullTypeName =
      "Halvern.Api.Multiplayer.ECS.Components.MetadataComponent";
  using IndexedValue = NetworkId;

  // Plain integers: a packed member of a class type would be misaligned.
  std::uint32_t NetSequence = 0;
  std::uint16_t NetPlayer = 0;
  std::uint8_t ArchetypeByte = 0;
  // The player whose client simulates the entity; 0 (the server) for the server's.
  std::uint16_t OwnerPlayer = 0;

  MetadataComponent() = default;
  MetadataComponent(NetworkId id, ArchetypeId archetype, PlayerId owner) noexcept
      : NetSequence(id.Sequence),
        NetPlayer(id.Player.Value()),
        ArchetypeByte(archetype.Value()),
        OwnerPlayer(owner.Value()) {}

  NetworkId NetId() const noexcept { return NetworkId(NetSequence, PlayerId(NetPlayer)); }
  ArchetypeId Archetype() const noexcept { return ArchetypeId(ArchetypeByte); }
  PlayerId Owner() const noexcept { return PlayerId(OwnerPlayer); }
  void SetNetId(NetworkId id) noexcept { NetSequence = id.Sequence, NetPlayer = id.Player.Value(); }
  void SetOwner(PlayerId owner) noexcept { OwnerPlayer = owner.Value(); }
  NetworkId GetIndexedValue() const noexcept { return NetId(); }

  // Player and sequence of the id, archetype byte, owner.
  void Serialize(transport::NetDataWriter& writer) const {
    NetId().Serialize(writer);
    writer.Put(ArchetypeByte);
    PutVarUShort(writer, OwnerPlayer);
  }
  static MetadataComponent Deserialize(transport::NetDataReader& reader) {
    const NetworkId id = NetworkId::Deserialize(reader);
    const ArchetypeId archetype(reader.GetByte());
    const PlayerId owner(GetVarUShort(reader));
    return MetadataComponent(id, archetype, owner);
  }
  friend bool operator==(const MetadataComponent&, const MetadataComponent&) = default;
};
#pragma pack(pop)
static_assert(sizeof(MetadataComponent) == 9 && std::is_trivially_copyable_v<MetadataComponent>);
static_assert(offsetof(MetadataComponent, NetPlayer) == 4 &&
              offsetof(MetadataComponent, ArchetypeByte) == 6 &&
              offsetof(MetadataComponent, OwnerPlayer) == 7);

// The scope entity an entity belongs to; indexed so that a scope finds its members.
struct InScopeComponent {
  static constexpr std::string_view kTypeName = "InScopeComponent";
  static constexpr std::string_view kFullTypeName = "Halvern.Api.Multiplayer.ECS.Components.InScopeComponent";
  using IndexedValue = Entity;
  Entity Scope;
  Entity GetIndexedValue() const noexcept { return Scope; }
};

// On a cell scope entity: its parent area scope entity.
struct InParentAreaScopeComponent {
  static constexpr std::string_view kTypeName = "InParentAreaScopeComponent";
  static constexpr std::string_view kFullTypeName =
      "Halvern.Api.Multiplayer.ECS.Components.InParentAreaScopeComponent";
  using IndexedValue = Entity;
  Entity Area;
  Entity GetIndexedValue() const noexcept { return Area; }
};

// Still to be announced to the players of its scope.
struct LocallyCreatedEntityTag {
  static constexpr std::string_view kTypeName = "LocallyCreatedEntityTag";
  static constexpr std::string_view kFullTypeName =
      "Halvern.Api.Multiplayer.ECS.Components.LocallyCreatedEntityTag";
  static constexpr TypeKind kTypeKind = TypeKind::Tag;
};
// A world, area, cell or player scope entity.
struct ScopeEntityTag {
  static constexpr std::string_view kTypeName = "ScopeEntityTag";
  static constexpr std::string_view kFullTypeName = "Halvern.Api.Multiplayer.ECS.Components.ScopeEntityTag";
  static constexpr TypeKind kTypeKind = TypeKind::Tag;
};
// A server-only scope; its entities are not replicated.
struct ServerScopeTag {
  static constexpr std::string_view kTypeName = "ServerScopeTag";
  static constexpr std::string_view kFullTypeName = "Halvern.Api.Multiplayer.ECS.Components.ServerScopeTag";
  static constexpr TypeKind kTypeKind = TypeKind::Tag;
};

// Ownership on scope changes: keeps its owner when the owner leaves the scope.
struct KeepOwnerOnScopeLeaveTag {
  static constexpr std::string_view kTypeName = "KeepOwnerOnScopeLeaveTag";
  static constexpr std::string_view kFullTypeName =
      "Halvern.Api.Multiplayer.ECS.Components.KeepOwnerOnScopeLeaveTag";
  static constexpr TypeKind kTypeKind = TypeKind::Tag;
};
// Passes to another player of the scope (or the server) when its owner leaves;
// without it (and without the keep tag) the entity is deleted then.
struct AllowOwnershipTransferOnScopeLeaveTag {
  static constexpr std::string_view kTypeName = "AllowOwnershipTransferOnScopeLeaveTag";
  static constexpr std::string_view kFullTypeName =
      "Halvern.Api.Multiplayer.ECS.Components.AllowOwnershipTransferOnScopeLeaveTag";
  static constexpr TypeKind kTypeKind = TypeKind::Tag;
};
// Passes to the first player entering its empty scope, or to a new cell master.
struct AllowOwnershipTransferOnScopeEnterTag {
  static constexpr std::string_view kTypeName = "AllowOwnershipTransferOnScopeEnterTag";
  static constexpr std::string_view kFullTypeName =
      "Halvern.Api.Multiplayer.ECS.Components.AllowOwnershipTransferOnScopeEnterTag";
  static constexpr TypeKind kTypeKind = TypeKind::Tag;
};

}  // namespace halvern::api::multiplayer
