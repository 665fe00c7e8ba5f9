#pragma once
// One id space for every component type mods can reach: the built-in types
// of the all-component registry in its order (core types, change records,
// the game's), then the mods' components in declaration order; ids are dense
// from 0 and valid for one run. Names are full type names compared
// ordinally; a look-up by name tries the mod components first. Built once,
// after the schema exists; read-only afterwards, so any thread may read it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvern/api/ArchetypeBuilder.hpp"
#include "halvern/replication/AllComponentRegistry.hpp"
#include "halvern/replication/ModInterop.hpp"
#include "halvern/transport/Types.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::mods {

namespace interop = api::multiplayer::interop;

class UnifiedComponentRegistry {
 public:
  struct Entry {
    interop::WriteSnapshotDelegate WriteSnapshot = nullptr;
    interop::ReadSnapshotDelegate ReadSnapshot = nullptr;
    interop::WriteDeltaDelegate WriteDelta = nullptr;
    interop::ReadDeltaDelegate ReadDelta = nullptr;
    interop::ChangedFromApiDelegate ChangedFromApi = nullptr;
    void (*ExportChunks)(kelpie::engine::ecs::EntityStore&, interop::ChunkCallback) = nullptr;
    void (*AddToArchetype)(api::ArchetypeBuilder&) = nullptr;
    void (*WriteIndexed)(const kelpie::engine::ecs::Entity&, const void*) = nullptr;
    kelpie::engine::ecs::Entities (*FindIndexed)(kelpie::engine::ecs::EntityStore&, const void*) = nullptr;
    std::int32_t Id = 0;
    std::int32_t StructIndex = 0;
    std::int32_t Stride = 0;
    std::int32_t KeySize = 0;  // bytes of the index key FindIndexed reads; 0 without one
    bool IsMod = false;
    transport::DeliveryMethod Delivery = transport::DeliveryMethod::ReliableOrdered;
    const TypeDescriptor* Type = nullptr;  // null for a mod component
  };

  // The struct index of a mod component, by name.
  using StructIndexOf = std::function<std::int32_t(const std::string& type_full_name)>;

  // The mod components' struct indexes come from `schema`.
  UnifiedComponentRegistry(const api::multiplayer::AllComponentRegistry& components,
                           const kelpie::engine::ecs::EntitySchema& schema);
  UnifiedComponentRegistry(const api::multiplayer::AllComponentRegistry& components,
                           StructIndexOf struct_index);

  // KeyNotFound for a name neither map holds.
  std::int32_t GetId(std::string_view name) const;
  // -1 for an unknown name.
  std::int32_t FindId(std::string_view name) const noexcept;
  // KeyNotFound naming the id for an unknown id.
  const Entry& GetEntry(std::int32_t id) const;
  const Entry* FindEntry(std::int32_t id) const noexcept;
  void AddToBuilder(api::ArchetypeBuilder& builder, std::int32_t id) const;
  std::int32_t Count() const noexcept { return static_cast<std::int32_t>(entries_.size()); }
  // Mod component names in id order.
  const std::vector<std::string>& ModNames() const noexcept { return mod_names_in_order_; }

  // InvalidOperation when `name` is no mod component of `schema`.
  static StructIndexOf ModStructIndexIn(const kelpie::engine::ecs::EntitySchema& schema);
  // InvalidOperation for a type indexed by a non-entity key but registered without it.
  static void RefuseUnkeyedIndex(const TypeDescriptor& component, const TypeDescriptor* key);

 private:
  class BuildCallback;
  void Add(const api::multiplayer::RegisteredComponent& component,
           const api::multiplayer::AllComponentRegistry& source);
  void AddModComponent(const std::string& type_full_name, std::int32_t struct_index,
                       const interop::ModComponentInfo& info);

  std::vector<Entry> entries_;  // index = id
  std::unordered_map<const TypeDescriptor*, std::int32_t> builtin_by_type_;
  std::unordered_map<std::string, std::int32_t> builtin_by_name_;
  std::unordered_map<std::string, std::int32_t> mod_by_name_;
  std::vector<std::string> mod_names_in_order_;
};

}  // namespace halvern::relay::server::mods
