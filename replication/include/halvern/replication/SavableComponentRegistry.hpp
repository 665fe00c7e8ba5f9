#pragma once
// The component types written into saves and restored from them, in
// registration order, each with its save name and version. The savable jobs
// are made from these entries by the save services. Filled once by its
// registrations, then sealed; start-up thread only.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/api/ComponentRegistryBase.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/SealedRegistry.hpp"

namespace halvern::api::saves {

struct SavableComponentEntry {
  const TypeDescriptor* Type = nullptr;
  std::string_view SaveName;
  std::uint16_t SaveVersion = 0;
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
    entries_.push_back(SavableComponentEntry{&type, T::kSaveName, T::kSaveVersion});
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
