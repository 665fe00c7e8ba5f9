#pragma once
// The component types written into saves and restored from them, in
// registration order, each with its save name and version and the type's
// save hooks (has, write, read on one entity), from which the save services
// make their jobs. Filled once by its registrations, then sealed; start-up
// thread only; the hooks run on the thread that owns the entities, and the
// write hook also on the save capture's helpers while that thread waits for
// them (it only reads).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/api/ComponentRegistryBase.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/Saves.hpp"
#include "halvern/replication/SealedRegistry.hpp"
#include "kelpie/ecs/EntityStore.hpp"
#include "kelpie/ecs/Index.hpp"

namespace halvern::api::saves {

struct SavableComponentEntry {
  using Entity = kelpie::engine::ecs::Entity;
  const TypeDescriptor* Type = nullptr;
  std::string_view SaveName;
  std::uint16_t SaveVersion = 0;
  bool (*Has)(const Entity& entity) = nullptr;
  // False, writing nothing, when the entity lacks the component.
  bool (*TryWrite)(const Entity& entity, ISaveWriter& writer, ISaveWriteContext& context) = nullptr;
  // False, reading nothing, when the entity lacks the component. An indexed
  // component is read into a copy and stored through the store, so its index follows.
  bool (*Read)(const Entity& entity, ISaveReader& reader, ISaveLoadContext& context) = nullptr;
  // True when the entity's value saves as a new T's would (false when it
  // lacks T): what a save would keep of it is nothing a new entity lacks.
  bool (*SavesAsNew)(const Entity& entity) = nullptr;

  template <class T>
  static SavableComponentEntry For() {
    return SavableComponentEntry{&DescriptorOf<T>(),
                                 T::kSaveName,
                                 T::kSaveVersion,
                                 [](const Entity& entity) { return entity.HasComponent<T>(); },
                                 [](const Entity& entity, ISaveWriter& writer, ISaveWriteContext& context) {
                                   if (!entity.HasComponent<T>()) return false;
                                   entity.GetComponent<T>().WriteSave(writer, context);
                                   return true;
                                 },
                                 [](const Entity& entity, ISaveReader& reader, ISaveLoadContext& context) {
                                   if (!entity.HasComponent<T>()) return false;
                                   if constexpr (kelpie::engine::ecs::IndexedComponent<T>) {
                                     T copy = entity.GetComponent<T>();
                                     copy.ReadSave(reader, context);
                                     kelpie::engine::ecs::EntityExtensions::Set(entity, copy);
                                   } else {
                                     entity.GetComponent<T>().ReadSave(reader, context);
                                   }
                                   return true;
                                 },
                                 [](const Entity& entity) {
                                   if (!entity.HasComponent<T>()) return false;
                                   // The save forms compared: the change masks are no state.
                                   ISaveWriteContext context;
                                   JsonSaveWriter held(false), fresh(false);
                                   entity.GetComponent<T>().WriteSave(held, context);
                                   T{}.WriteSave(fresh, context);
                                   return held.Text() == fresh.Text();
                                 }};
  }
};

class SavableComponentRegistry : public multiplayer::SealedRegistry<SavableComponentRegistry> {
 public:
  explicit SavableComponentRegistry(std::span<Registration* const> registrations = {}) {
    Construct(registrations);
  }

  static std::string RegistryName() { return "ISavableComponentRegistry"; }

  // T has a save form (kSaveName, kSaveVersion, WriteSave and ReadSave).
  template <class T>
  SavableComponentRegistry& RegisterComponent() {
    const TypeDescriptor& type = DescriptorOf<T>();
    ThrowIfSealed(type.name);
    for (const SavableComponentEntry& e : entries_) {
      if (e.Type == &type)
        throw InvalidOperationException(std::string(type.full_name) + " is already registered on " +
                                        RegistryName() + ".");
      if (e.SaveName == T::kSaveName)
        throw InvalidOperationException("Save name '" + std::string(T::kSaveName) + "' of " +
                                        std::string(type.full_name) + " is already used by " +
                                        std::string(e.Type->full_name) + ".");
    }
    entries_.push_back(SavableComponentEntry::For<T>());
    return *this;
  }

  std::span<const SavableComponentEntry> Entries() const noexcept { return entries_; }
  int Count() const noexcept { return static_cast<int>(entries_.size()); }

 private:
  std::vector<SavableComponentEntry> entries_;
};

using ISavableComponentRegistration = SavableComponentRegistry::Registration;

template <class... Ts>
void RegisterSavableComponents(SavableComponentRegistry& registry, TypeList<Ts...>) {
  (registry.RegisterComponent<Ts>(), ...);
}

}  // namespace halvern::api::saves
