/*
 * Gives each networked component a one-byte id and remembers its delivery method, for compiled
 * types and for mod components known only by name. The constructor runs the registrations in order
 * and then seals the set, so ids depend on that order and stay fixed afterwards. Lookups go by
 * full name or by id, and Accept replays the components to a callback in id order.
 */
#include "halvern/replication/NetworkedComponentRegistry.hpp"

namespace halvern::api::multiplayer {

namespace {
constexpr std::string_view kRegistryName = "NetworkedComponentRegistry";
}

logging::Logger NetworkedComponentRegistry::DefaultLogger() {
  return logging::GetLogger("Halvern.Api.Multiplayer.ECS.Registry.NetworkedComponentRegistry");
}

NetworkedComponentRegistry::NetworkedComponentRegistry(
    std::span<INetworkedComponentRegistration* const> registrations, logging::Logger logger)
    : logger_(std::move(logger)) {
  for (INetworkedComponentRegistration* registration : registrations) {
    // Null entries are skipped and take no id, so they do not shift the components after them.
    if (registration) registration->Register(*this);
  }
  Seal();
}

// Accepts ReliableOrdered and Unreliable and throws for every other method. The component's name
// is passed in only for the message.
void NetworkedComponentRegistry::RequireDeltaSafe(DeliveryMethod delivery_method,
                                                  std::string_view component) {
  if (delivery_method == DeliveryMethod::ReliableOrdered || delivery_method == DeliveryMethod::Unreliable)
    return;
  throw ArgumentException(std::string(component) + " is registered with " +
                              std::string(transport::ToString(delivery_method)) +
                              ". A networked component takes Unreliable, for a value that is "
                              "sent again whenever it changes, or ReliableOrdered for anything else.",
                          "deliveryMethod");
}

// Stricter than RequireDeltaSafe for one group: a type flagged as interned passes only with
// ReliableOrdered. With Unreliable, an unflagged type is accepted and a flagged one throws.
void NetworkedComponentRegistry::RequireInternedSafe(const TypeDescriptor& component_type,
                                                     DeliveryMethod delivery_method) {
  if (delivery_method == DeliveryMethod::ReliableOrdered || !component_type.Has(kTypeFlagInterned)) return;
  throw ArgumentException(std::string(component_type.full_name) + " is registered with " +
                              std::string(transport::ToString(delivery_method)) +
                              ", but has a field marked [Interned], which needs ReliableOrdered.",
                          "deliveryMethod");
}

// Builds the error without throwing it and takes the registry's name as a parameter, so the
// wording is not bound to this class.
InvalidOperationException RegistryFinishedError(std::string_view registry_name, std::string_view component) {
  return InvalidOperationException(
      std::string(registry_name) + " finished construction, so " + std::string(component) +
      " cannot be registered any more. Components are registered by the registrations the registry is built "
      "from, and anything holding the finished registry is entitled to assume the set is complete.");
}

void NetworkedComponentRegistry::ThrowIfSealed(std::string_view name) const {
  if (sealed_) throw RegistryFinishedError(kRegistryName, name);
}

// Returns the next id without using it up. While next_id_ is 3, every call returns 3; the register
// methods raise it as their last step, so a refused component leaves no gap.
NetworkedComponentId NetworkedComponentRegistry::PeekId() const {
  // Checked before the cast below, which would otherwise wrap a number above 255 round to an id
  // already given out.
  if (next_id_ >= kMaxComponents) {
    throw InvalidOperationException("Cannot register more than " + std::to_string(kMaxComponents) +
                                    " components");
  }
  return NetworkedComponentId(static_cast<std::uint8_t>(next_id_));
}

void NetworkedComponentRegistry::RegisterCompiled(const TypeDescriptor& type,
                                                  DeliveryMethod delivery_method) {
  // An owned copy of the descriptor's name, used as the map key and kept in the entry.
  const std::string full_name(type.full_name);
  RequireDeltaSafe(delivery_method, full_name);
  RequireInternedSafe(type, delivery_method);
  ThrowIfSealed(type.name);
  // Every check runs before anything is recorded, so a refusal changes nothing.
  const NetworkedComponentId id = PeekId();
  // Compiled and mod components share by_name_, so a name can be taken by either kind.
  if (by_name_.contains(full_name)) {
    throw ArgumentException("An item with the same key has already been added. Key: " + full_name);
  }
  by_name_.emplace(full_name, Registration{id, delivery_method});
  // Keeps the descriptor's address, so the descriptor must live as long as the registry.
  types_by_id_.emplace(id.Value, &type);
  logger_.Debug(
      "Registered networked component {Id}: {ComponentType} ({ComponentFullName}) delivery {DeliveryMethod}",
      id, type.name, type.full_name, delivery_method);
  // The empty third field is the place for mod information, which a compiled type does not have.
  // Entries are appended in id order.
  entries_.push_back(Entry{&type, full_name, {}, Registration{id, delivery_method}});
  ++next_id_;
}

// Like RegisterCompiled, but with no descriptor there is no interned flag to check, and nothing is
// added to types_by_id_, so TypeOf answers null for the id.
void NetworkedComponentRegistry::RegisterModComponent(const std::string& component_full_name,
                                                      DeliveryMethod delivery_method,
                                                      const interop::ModComponentInfo& info) {
  RequireDeltaSafe(delivery_method, component_full_name);
  if (component_full_name.empty()) {
    throw ArgumentException(
        "A mod component must be registered under its full type name. It has no managed type, so the name is "
        "the only thing that identifies it.",
        "typeFullName");
  }
  // Runs before PeekId, so a sealed registry reports that it is finished even when it is also
  // full.
  ThrowIfSealed(component_full_name);
  const NetworkedComponentId id = PeekId();
  if (by_name_.contains(component_full_name)) {
    throw ArgumentException("An item with the same key has already been added. Key: " + component_full_name);
  }
  by_name_.emplace(component_full_name, Registration{id, delivery_method});
  logger_.Information(
      "Registered networked mod component {Id}: {ComponentFullName} delivery {DeliveryMethod}", id,
      component_full_name, delivery_method);
  // The null type marks this as a mod component, and Accept chooses its callback by it. The mod's
  // information is kept here for that replay.
  entries_.push_back(Entry{nullptr, component_full_name, info, Registration{id, delivery_method}});
  ++next_id_;
}

// For names that may be unknown: a missing one gives nullopt, where Get throws.
std::optional<NetworkedComponentRegistry::Registration> NetworkedComponentRegistry::Find(
    std::string_view full_name) const {
  auto it = by_name_.find(std::string(full_name));
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

// For names that must be registered. The result refers to the entry inside by_name_, so it must
// not outlive the registry.
const NetworkedComponentRegistry::Registration& NetworkedComponentRegistry::Get(
    std::string_view full_name) const {
  auto it = by_name_.find(std::string(full_name));
  if (it == by_name_.end()) {
    throw KeyNotFoundException("No networked component is registered as '" + std::string(full_name) + "'.");
  }
  return it->second;
}

// Null means either that the id was never given out or that it belongs to a mod component.
const TypeDescriptor* NetworkedComponentRegistry::TypeOf(NetworkedComponentId id) const {
  auto it = types_by_id_.find(id.Value);
  return it == types_by_id_.end() ? nullptr : it->second;
}

void NetworkedComponentRegistry::Accept(INetworkedComponentRegistryCallback& callback) {
  // Registration has ended once anything replays, so the list is stable.
  for (const Entry& entry : entries_) {
    // Each entry goes to exactly one of the two callbacks: compiled types with their descriptor,
    // mod components with their name and heap information.
    if (entry.type) {
      callback.AcceptComponent(*entry.type, entry.registration.Id, entry.registration.Delivery, *this);
    } else {
      callback.AcceptModComponent(entry.full_name, entry.mod_info, entry.registration.Id,
                                  entry.registration.Delivery, *this);
    }
  }
}

}  // namespace halvern::api::multiplayer
