#pragma once
// The components a module offers to a host that keeps a native component
// registry, each with the default value a new component starts with, in
// registration order. The relay server itself installs none. Filled once by
// its registrations, then sealed; start-up thread only.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/SealedRegistry.hpp"

namespace halvern::api {

class NativeComponentRegistry : public multiplayer::SealedRegistry<NativeComponentRegistry> {
 public:
  struct Entry {
    const TypeDescriptor* Type = nullptr;
    std::shared_ptr<const void> Default;  // a T
  };

  explicit NativeComponentRegistry(std::span<Registration* const> registrations = {}) {
    Construct(registrations);
  }
  static std::string RegistryName() { return "INativeComponentRegistry"; }

  template <class T>
  NativeComponentRegistry& RegisterComponent(const T& default_value = T{}) {
    const TypeDescriptor& type = DescriptorOf<T>();
    ThrowIfSealed(type.name);
    for (const Entry& e : entries_) {
      if (e.Type == &type)
        throw InvalidOperationException(std::string(type.full_name) + " is already registered on " +
                                        RegistryName() + ".");
    }
    entries_.push_back(Entry{&type, std::make_shared<const T>(default_value)});
    return *this;
  }
  std::span<const Entry> Entries() const noexcept { return entries_; }
  int Count() const noexcept { return static_cast<int>(entries_.size()); }

 private:
  std::vector<Entry> entries_;
};

using INativeComponentRegistration = NativeComponentRegistry::Registration;

}  // namespace halvern::api
