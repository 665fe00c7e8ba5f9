#pragma once
// The all-component registration of the mods' components, the last of the
// container's: while it registers it runs the loader's declarations and then
// registers each declared component, in arrival order, after every built-in
// type. It requires the loader's completion report, so a schema is never
// built from a list that may be incomplete. Start-up thread only.
#include <string>
#include <utility>
#include <vector>

#include "halvern/mods/ModHostComponentLoader.hpp"
#include "halvern/replication/AllComponentRegistry.hpp"

namespace halvern::relay::server::mods {

class ModComponentsRegistration final : public api::multiplayer::IAllComponentRegistration {
 public:
  explicit ModComponentsRegistration(ModHostComponentLoader& loader);
  ~ModComponentsRegistration() override { Dispose(); }
  ModComponentsRegistration(const ModComponentsRegistration&) = delete;
  ModComponentsRegistration& operator=(const ModComponentsRegistration&) = delete;

  void Register(api::multiplayer::AllComponentRegistry& registry) override;
  void CollectComponent(const std::string& type_full_name, const interop::ModComponentInfo& info);
  void MarkComplete() noexcept { complete_ = true; }
  void Dispose();
  const std::vector<std::pair<std::string, interop::ModComponentInfo>>& Collected() const noexcept {
    return collected_;
  }

 private:
  ModHostComponentLoader& loader_;
  EventToken on_register_;
  EventToken on_complete_;
  std::vector<std::pair<std::string, interop::ModComponentInfo>> collected_;
  bool complete_ = false;
  bool disposed_ = false;
};

}  // namespace halvern::relay::server::mods
