#pragma once
// The life of a registry built from registrations: the derived registry's
// constructor runs every registration in order, then the registry is sealed
// and refuses further registrations by name. Start-up thread only.
#include <span>
#include <string_view>

#include "halvern/api/ComponentRegistryBase.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"

namespace halvern::api::multiplayer {

// Self names itself with a static RegistryName().
template <class Self>
class SealedRegistry {
 public:
  using Registration = IComponentRegistration<Self>;

  SealedRegistry(const SealedRegistry&) = delete;
  SealedRegistry& operator=(const SealedRegistry&) = delete;
  bool IsSealed() const noexcept { return sealed_; }

 protected:
  SealedRegistry() = default;
  ~SealedRegistry() = default;

  // Called last by Self's constructor; null registrations are skipped.
  void Construct(std::span<Registration* const> registrations) {
    for (Registration* registration : registrations) {
      if (registration) registration->Register(static_cast<Self&>(*this));
    }
    sealed_ = true;
  }
  void ThrowIfSealed(std::string_view name) const {
    if (sealed_) throw RegistryFinishedError(Self::RegistryName(), name);
  }

 private:
  bool sealed_ = false;
};

}  // namespace halvern::api::multiplayer
