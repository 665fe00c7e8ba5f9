#pragma once
// Every component type the server stores, in registration order: the source
// of the entity schema (replayed onto the schema's registration object) and of
// the look-ups of indexed components. With change tracking on, a component
// that has a change record brings it right behind itself. Filled once by its
// registrations, then sealed; start-up thread only.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "halvern/api/ComponentRegistryBase.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/ModHeapBridge.hpp"
#include "halvern/replication/ModInterop.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/SealedRegistry.hpp"
#include "halvern/replication/UnifiedComponentHooks.hpp"
#include "kelpie/ecs/Registration.hpp"

namespace halvern::api::multiplayer {

// The entities of one value of an indexed component type, and the write that
// keeps the index current.
struct IndexedComponentLookup {
  const TypeDescriptor* Component = nullptr;
  const TypeDescriptor* Value = nullptr;
  // `value` points to a TValue.
  kelpie::engine::ecs::Entities (*Find)(kelpie::engine::ecs::EntityStore& store, const void* value) = nullptr;
  // `component` points to a T; added or replaced through the store, so the index follows.
  void (*Write)(const kelpie::engine::ecs::Entity& entity, const void* component) = nullptr;

  template <class T, class TValue>
  static const IndexedComponentLookup& For() {
    static const IndexedComponentLookup lookup{
        &DescriptorOf<T>(), &DescriptorOf<TValue>(),
        [](kelpie::engine::ecs::EntityStore& store, const void* value) {
          return kelpie::engine::ecs::IndexExtensions::ComponentIndex<T>(
              store)[*static_cast<const TValue*>(value)];
        },
        [](const kelpie::engine::ecs::Entity& entity, const void* component) {
          kelpie::engine::ecs::EntityExtensions::Add(entity, *static_cast<const T*>(component));
        }};
    return lookup;
  }
};

// One built-in type as the registry replays it.
struct RegisteredComponent {
  const TypeDescriptor* Type = nullptr;
  const UnifiedComponentHooks* Hooks = nullptr;
  // The type's value index key when it declares one keyed by anything but
  // an entity, else null.
  const TypeDescriptor* IndexKey = nullptr;
};

// Receives every registered type and mod component in registration order.
class IAllComponentRegistryCallback {
 public:
  virtual ~IAllComponentRegistryCallback() = default;
  virtual void AcceptComponent(const RegisteredComponent& component) = 0;
  virtual void AcceptModComponent(const std::string& type_full_name,
                                  const interop::ModComponentInfo& info) = 0;
};

class AllComponentRegistry : public SealedRegistry<AllComponentRegistry> {
 public:
  explicit AllComponentRegistry(std::span<Registration* const> registrations = {}) {
    Construct(registrations);
  }

  static std::string RegistryName() { return "IAllComponentRegistry"; }

  template <class T>
  AllComponentRegistry& RegisterComponent() {
    void (*register_change)(AllComponentRegistry&) = nullptr;
    if constexpr (HasChangeRecord<T>)
      register_change = [](AllComponentRegistry& r) { r.RegisterComponent<typename T::ChangeComponent>(); };
    const TypeDescriptor* index_key = nullptr;
    if constexpr (kelpie::engine::ecs::IndexedComponent<T>) {
      using Key = typename T::IndexedValue;
      if constexpr (!std::is_same_v<Key, kelpie::engine::ecs::Entity>) index_key = &DescriptorOf<Key>();
    }
    Add(
        DescriptorOf<T>(), [](kelpie::engine::ecs::NativeAOT& aot) { aot.RegisterComponent<T>(); },
        register_change, &UnifiedComponentHooks::For<T>(), index_key);
    if (track_changes_ && register_change) register_change(*this);
    return *this;
  }
  // From now on every component with a change record brings it; those
  // registered before get theirs now, in their order.
  void TrackChanges() {
    if (track_changes_) return;
    track_changes_ = true;
    const std::size_t count = entries_.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (entries_[i].register_change) entries_[i].register_change(*this);
    }
  }
  bool IsTrackingChanges() const noexcept { return track_changes_; }
  // Registered like any component, then its look-up by TValue is kept
  // (replacing an earlier one).
  template <class T, class TValue>
  AllComponentRegistry& RegisterIndexedComponent() {
    RegisterComponent<T>();
    lookups_[std::type_index(typeid(T))] = &IndexedComponentLookup::For<T, TValue>();
    return *this;
  }

  // A mod component, known by its full type name. Refuses an empty name and
  // a name registered before.
  AllComponentRegistry& RegisterModComponentImpl(std::string_view type_full_name,
                                                 const interop::ModComponentInfo& info);

  // Replays every type, in registration order, onto the schema's
  // registration object; a mod component gets its heap through the mod.
  void RegisterSchemaTypes(kelpie::engine::ecs::NativeAOT& aot) const;
  // Replays every type and mod component in registration order.
  void Accept(IAllComponentRegistryCallback& callback) const;
  int ModComponentCount() const noexcept { return mod_count_; }
  const std::vector<const TypeDescriptor*>& ComponentTypes() const noexcept { return types_; }
  template <class T>
  bool IsRegistered() const {
    return registered_.contains(std::type_index(*DescriptorOf<T>().type));
  }
  // Null for a type registered without a look-up.
  template <class T>
  const IndexedComponentLookup* FindLookup() const {
    auto it = lookups_.find(std::type_index(typeid(T)));
    return it == lookups_.end() ? nullptr : it->second;
  }
  const IndexedComponentLookup* FindLookup(const TypeDescriptor& type) const {
    auto it = lookups_.find(std::type_index(*type.type));
    return it == lookups_.end() ? nullptr : it->second;
  }
  int Count() const noexcept { return static_cast<int>(entries_.size()); }

 private:
  struct Entry {
    const TypeDescriptor* type;  // null for a mod component
    void (*register_schema)(kelpie::engine::ecs::NativeAOT&);
    void (*register_change)(AllComponentRegistry&);
    const UnifiedComponentHooks* hooks = nullptr;
    const TypeDescriptor* index_key = nullptr;
    std::string mod_name;
    interop::ModComponentInfo mod_info{};
  };

  void Add(const TypeDescriptor& type, void (*register_schema)(kelpie::engine::ecs::NativeAOT&),
           void (*register_change)(AllComponentRegistry&), const UnifiedComponentHooks* hooks,
           const TypeDescriptor* index_key) {
    ThrowIfSealed(type.name);
    if (!registered_.insert(std::type_index(*type.type)).second) {
      throw InvalidOperationException(
          std::string(type.full_name) + " is already registered on " + RegistryName() +
          ". A component type belongs to exactly one registration: shared components to the default one, a "
          "game's own to that game's, and mod-declared ones to the mod registration.");
    }
    entries_.push_back(Entry{&type, register_schema, register_change, hooks, index_key, {}, {}});
    types_.push_back(&type);
  }

  bool track_changes_ = false;
  int mod_count_ = 0;
  std::unordered_set<std::string> mod_names_;
  std::vector<Entry> entries_;
  std::vector<const TypeDescriptor*> types_;
  std::unordered_set<std::type_index> registered_;
  std::unordered_map<std::type_index, const IndexedComponentLookup*> lookups_;
};

using IAllComponentRegistration = AllComponentRegistry::Registration;

// The relay's own stored types: the entity header and the scope components.
class DefaultComponentRegistration final : public IAllComponentRegistration {
 public:
  void Register(AllComponentRegistry& registry) override;
};

// Switches change records on: with it every networked component's change
// record is a store type.
class ChangeComponentRegistration final : public IAllComponentRegistration {
 public:
  explicit ChangeComponentRegistration(bool track_changes = true) : track_changes_(track_changes) {}
  void Register(AllComponentRegistry& registry) override {
    if (track_changes_) registry.TrackChanges();
  }

 private:
  bool track_changes_;
};

}  // namespace halvern::api::multiplayer
