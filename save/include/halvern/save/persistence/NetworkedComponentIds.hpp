#pragma once
// The networked component id of a component type, for the component masks of
// PlayerSaveStateComponent. The map is built from the networked registry on
// first use and only read afterwards. Loop thread only.
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"

namespace halvern::relay::server::save::persistence {

class NetworkedComponentIds {
 public:
  explicit NetworkedComponentIds(api::multiplayer::NetworkedComponentRegistry& registry)
      : registry_(&registry) {}
  // False (id 0) when the type has no networked id; mod components have none.
  bool TryGet(const TypeDescriptor& component, std::uint8_t& id);

 private:
  api::multiplayer::NetworkedComponentRegistry* registry_;
  std::optional<std::unordered_map<const TypeDescriptor*, std::uint8_t>> ids_;
};

}  // namespace halvern::relay::server::save::persistence
