#include "halvern/mods/UnifiedComponentRegistry.hpp"

#include "halvern/native/Errors.hpp"
#include "kelpie/ecs/Schema.hpp"

namespace halvern::relay::server::mods {

namespace ecs = kelpie::engine::ecs;
namespace mp = api::multiplayer;

class UnifiedComponentRegistry::BuildCallback final : public mp::IAllComponentRegistryCallback {
 public:
  BuildCallback(UnifiedComponentRegistry& registry, const mp::AllComponentRegistry& source,
                const StructIndexOf& struct_index)
      : registry_(registry), source_(source), struct_index_(struct_index) {}
  void AcceptComponent(const mp::RegisteredComponent& component) override {
    registry_.Add(component, source_);
  }
  void AcceptModComponent(const std::string& type_full_name, const interop::ModComponentInfo& info) override {
    registry_.AddModComponent(type_full_name, struct_index_(type_full_name), info);
  }

 private:
  UnifiedComponentRegistry& registry_;
  const mp::AllComponentRegistry& source_;
  const StructIndexOf& struct_index_;
};

UnifiedComponentRegistry::UnifiedComponentRegistry(const mp::AllComponentRegistry& components,
                                                   const ecs::EntitySchema& schema)
    : UnifiedComponentRegistry(components, ModStructIndexIn(schema)) {}

UnifiedComponentRegistry::UnifiedComponentRegistry(const mp::AllComponentRegistry& components,
                                                   StructIndexOf struct_index) {
  entries_.reserve(static_cast<std::size_t>(components.Count()));
  BuildCallback callback(*this, components, struct_index);
  components.Accept(callback);
}

void UnifiedComponentRegistry::RefuseUnkeyedIndex(const TypeDescriptor& component,
                                                  const TypeDescriptor* key) {
  if (key == nullptr) return;
  const std::string t(component.name);
  const std::string k(key->name);
  throw InvalidOperationException(t + " is indexed by " + k +
                                  " but was registered without its key, so a lookup by " + k +
                                  " could never find it. Register it with RegisterIndexedComponent<" + t +
                                  ", " + k + ">() instead of RegisterComponent<" + t + ">().");
}

void UnifiedComponentRegistry::Add(const mp::RegisteredComponent& component,
                                   const mp::AllComponentRegistry& source) {
  const TypeDescriptor& type = *component.Type;
  const mp::IndexedComponentLookup* lookup = source.FindLookup(type);
  if (lookup == nullptr) RefuseUnkeyedIndex(type, component.IndexKey);
  const std::string name(type.full_name);
  if (builtin_by_type_.contains(&type) || builtin_by_name_.contains(name))
    throw ArgumentException("An item with the same key has already been added. Key: " + name);
  Entry entry;
  entry.ExportChunks = component.Hooks->ExportChunks;
  entry.AddToArchetype = component.Hooks->AddToBuilder;
  if (lookup) {
    entry.WriteIndexed = lookup->Write;
    entry.FindIndexed = lookup->Find;
    entry.KeySize = lookup->Value != nullptr ? static_cast<std::int32_t>(lookup->Value->size) : 0;
  }
  entry.Id = static_cast<std::int32_t>(entries_.size());
  entry.StructIndex = ecs::SchemaTypeUtils::GetStructIndex(type);
  entry.Stride = component.Hooks->ElementSize;
  entry.IsMod = false;
  entry.Type = &type;
  builtin_by_type_.emplace(&type, entry.Id);
  builtin_by_name_.emplace(name, entry.Id);
  entries_.push_back(entry);
}

void UnifiedComponentRegistry::AddModComponent(const std::string& type_full_name, std::int32_t struct_index,
                                               const interop::ModComponentInfo& info) {
  if (type_full_name.empty())
    throw ArgumentException("A mod component must be added under its full type name.", "typeFullName");
  if (mod_by_name_.contains(type_full_name))
    throw ArgumentException("An item with the same key has already been added. Key: " + type_full_name);
  Entry entry;
  entry.WriteSnapshot = info.WriteSnapshot;
  entry.ReadSnapshot = info.ReadSnapshot;
  entry.WriteDelta = info.WriteDelta;
  entry.ReadDelta = info.ReadDelta;
  entry.ChangedFromApi = info.ChangedFromApi;
  entry.Id = static_cast<std::int32_t>(entries_.size());
  entry.StructIndex = struct_index;
  entry.Stride = info.Stride;
  entry.IsMod = true;
  entry.Delivery =
      info.Unreliable ? transport::DeliveryMethod::Unreliable : transport::DeliveryMethod::ReliableOrdered;
  mod_by_name_.emplace(type_full_name, entry.Id);
  mod_names_in_order_.push_back(type_full_name);
  entries_.push_back(entry);
}

std::int32_t UnifiedComponentRegistry::FindId(std::string_view name) const noexcept {
  const std::string key(name);
  if (auto it = mod_by_name_.find(key); it != mod_by_name_.end()) return it->second;
  if (auto it = builtin_by_name_.find(key); it != builtin_by_name_.end()) return it->second;
  return -1;
}

std::int32_t UnifiedComponentRegistry::GetId(std::string_view name) const {
  const std::int32_t id = FindId(name);
  if (id < 0)
    throw KeyNotFoundException("No component is registered under the name '" + std::string(name) +
                               "'. This is complete as soon as it exists, so either the name is wrong or the "
                               "component was never registered.");
  return id;
}

const UnifiedComponentRegistry::Entry* UnifiedComponentRegistry::FindEntry(std::int32_t id) const noexcept {
  if (id < 0 || id >= Count()) return nullptr;
  return &entries_[static_cast<std::size_t>(id)];
}

const UnifiedComponentRegistry::Entry& UnifiedComponentRegistry::GetEntry(std::int32_t id) const {
  if (const Entry* entry = FindEntry(id)) return *entry;
  throw KeyNotFoundException("The given key '" + std::to_string(id) + "' was not present in the dictionary.");
}

void UnifiedComponentRegistry::AddToBuilder(api::ArchetypeBuilder& builder, std::int32_t id) const {
  const Entry& entry = GetEntry(id);
  if (entry.AddToArchetype)
    entry.AddToArchetype(builder);
  else
    builder.Add(entry.StructIndex, entry.Stride);
}

UnifiedComponentRegistry::StructIndexOf UnifiedComponentRegistry::ModStructIndexIn(
    const ecs::EntitySchema& schema) {
  return [&schema](const std::string& name) -> std::int32_t {
    const ecs::ComponentType<>* type = schema.FindComponentByKey(name);
    if (type == nullptr || dynamic_cast<const ecs::ModComponentType*>(type) == nullptr)
      throw InvalidOperationException(
          "Mod component '" + name +
          "' is not in the sealed schema. Every collected mod component should have "
          "been registered into it when the schema was created.");
    return type->StructIndex();
  };
}

}  // namespace halvern::relay::server::mods
