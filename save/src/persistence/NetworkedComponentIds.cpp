#include "halvern/save/persistence/NetworkedComponentIds.hpp"

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::save::persistence {

namespace mp = api::multiplayer;

bool NetworkedComponentIds::TryGet(const TypeDescriptor& component, std::uint8_t& id) {
  if (!ids_) {
    struct Callback final : mp::INetworkedComponentRegistryCallback {
      std::unordered_map<const TypeDescriptor*, std::uint8_t> map;
      void AcceptComponent(const TypeDescriptor& type, mp::NetworkedComponentId id,
                           halvern::transport::DeliveryMethod, mp::NetworkedComponentRegistry&) override {
        if (!map.emplace(&type, id.Value).second)
          throw ArgumentException(
              "An item with the same key has already been added. Key: " + std::string(type.name), "key");
      }
      void AcceptModComponent(const std::string&, const mp::interop::ModComponentInfo&,
                              mp::NetworkedComponentId, halvern::transport::DeliveryMethod,
                              mp::NetworkedComponentRegistry&) override {}
    } callback;
    registry_->Accept(callback);
    ids_ = std::move(callback.map);
  }
  const auto it = ids_->find(&component);
  if (it == ids_->end()) {
    id = 0;
    return false;
  }
  id = it->second;
  return true;
}

}  // namespace halvern::relay::server::save::persistence
