/*
 * Builds a table of short component names indexed by one-byte id. A registry is walked through
 * CollectLabelsCallback, which gathers pairs of id and full name; the registry constructor hands
 * these to the span constructor, which shortens and stores them in labels_. Resolve only reads
 * that table, and names an id with an empty slot by its number.
 */
#include "halvern/server/network/NetworkMetrics.hpp"

#include "halvern/native/Errors.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"

namespace halvern::relay::server {

ServerComponentNameResolver::ServerComponentNameResolver(
    std::span<const std::pair<std::uint8_t, std::string>> components) {
  for (const auto& [id, name] : components) {
    auto& slot = labels_[id];
    // A filled slot means two components share an id; construction then fails instead of letting
    // the later name replace the first.
    if (slot)
      throw ArgumentException("An item with the same key has already been added. Key: " + std::to_string(id));
    slot = ShortNameOf(name);
  }
}

namespace {

class CollectLabelsCallback final : public api::multiplayer::INetworkedComponentRegistryCallback {
 public:
  void AcceptComponent(const TypeDescriptor& type, api::multiplayer::NetworkedComponentId id,
                       transport::DeliveryMethod, api::multiplayer::NetworkedComponentRegistry&) override {
    labels.emplace_back(id.Value, std::string(type.name));
  }
  void AcceptModComponent(const std::string& full_name, const api::multiplayer::interop::ModComponentInfo&,
                          api::multiplayer::NetworkedComponentId, transport::DeliveryMethod,
                          api::multiplayer::NetworkedComponentRegistry& registry) override {
    // The id is taken from the registry's entry for this name, so a name it cannot find ends the
    // whole collection with an exception.
    auto found = registry.Find(full_name);
    if (!found) throw KeyNotFoundException("No networked component named '" + full_name + "' is registered.");
    labels.emplace_back(found->Id.Value, full_name);
  }
  std::vector<std::pair<std::uint8_t, std::string>> labels;
};

std::vector<std::pair<std::uint8_t, std::string>> CollectLabels(
    api::multiplayer::NetworkedComponentRegistry& registry) {
  CollectLabelsCallback callback;
  registry.Accept(callback);
  return std::move(callback.labels);
}

}  // namespace

ServerComponentNameResolver::ServerComponentNameResolver(
    api::multiplayer::NetworkedComponentRegistry& registry)
    : ServerComponentNameResolver(CollectLabels(registry)) {}

std::string ServerComponentNameResolver::Resolve(std::uint8_t component_id) const {
  const auto& slot = labels_[component_id];
  return slot ? *slot : "Unregistered(" + std::to_string(component_id) + ")";
}

// Keeps the text after the last dot: "Game.Net.Door" gives "Door". A name without a dot, or with
// one at its very end such as "Door.", is kept whole, so the label is not cut down to nothing.
std::string ServerComponentNameResolver::ShortNameOf(std::string_view full_name) {
  auto dot = full_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == full_name.size()) return std::string(full_name);
  return std::string(full_name.substr(dot + 1));
}

}  // namespace halvern::relay::server
