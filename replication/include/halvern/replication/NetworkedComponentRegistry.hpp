#pragma once
// Which component types replicate, under which one-byte id and with which
// delivery method. Ids follow registration order, built-in and mod
// components sharing one counter; the client registers the same types in the
// same order, so the order is part of the protocol. Filled once by the
// registrations, then sealed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/ModInterop.hpp"
#include "halvern/replication/NetworkedComponentId.hpp"
#include "halvern/transport/Types.hpp"

namespace halvern::api::multiplayer {

using transport::DeliveryMethod;

class NetworkedComponentRegistry;

// The refusal of a registration into a registry that finished construction.
InvalidOperationException RegistryFinishedError(std::string_view registry_name, std::string_view component);

class INetworkedComponentRegistration {
 public:
  virtual ~INetworkedComponentRegistration() = default;
  virtual void Register(NetworkedComponentRegistry& registry) = 0;
};

// Receives the registered components in registration order.
class INetworkedComponentRegistryCallback {
 public:
  virtual ~INetworkedComponentRegistryCallback() = default;
  virtual void AcceptComponent(const TypeDescriptor& type, NetworkedComponentId id, DeliveryMethod delivery,
                               NetworkedComponentRegistry& registry) = 0;
  virtual void AcceptModComponent(const std::string& full_name, const interop::ModComponentInfo& info,
                                  NetworkedComponentId id, DeliveryMethod delivery,
                                  NetworkedComponentRegistry& registry) = 0;
};

class NetworkedComponentRegistry {
 public:
  static constexpr int kMaxComponents = 255;

  struct Registration {
    NetworkedComponentId Id;
    DeliveryMethod Delivery;
  };

  // Runs the registrations in order, then seals.
  explicit NetworkedComponentRegistry(std::span<INetworkedComponentRegistration* const> registrations,
                                      logging::Logger logger = DefaultLogger());
  NetworkedComponentRegistry(const NetworkedComponentRegistry&) = delete;
  NetworkedComponentRegistry& operator=(const NetworkedComponentRegistry&) = delete;

  // Accepts Unreliable and ReliableOrdered only.
  static void RequireDeltaSafe(DeliveryMethod delivery_method, std::string_view component);
  // A component with an interned field needs ReliableOrdered.
  static void RequireInternedSafe(const TypeDescriptor& component_type, DeliveryMethod delivery_method);

  template <class T>
  void RegisterComponent(DeliveryMethod delivery_method) {
    RegisterCompiled(DescriptorOf<T>(), delivery_method);
  }
  // A mod component known only by its full name.
  void RegisterModComponent(const std::string& component_full_name, DeliveryMethod delivery_method,
                            const interop::ModComponentInfo& info);

  // Fail with a key-not-found error for a type never registered.
  template <class T>
  NetworkedComponentId GetNetworkedComponentId() const {
    return Get(DescriptorOf<T>().full_name).Id;
  }
  template <class T>
  DeliveryMethod GetNetworkedComponentDeliveryMethod() const {
    return Get(DescriptorOf<T>().full_name).Delivery;
  }
  // Built-in and mod components by full name.
  std::optional<Registration> Find(std::string_view full_name) const;
  // The compiled type of an id, or null (mod components have none).
  const TypeDescriptor* TypeOf(NetworkedComponentId id) const;

  // Replays every component in registration (id) order.
  void Accept(INetworkedComponentRegistryCallback& callback);
  // Replays the compiled components that are in List to
  // callback.template AcceptComponent<T>(registry), in registration order.
  template <class... Ts, class Callback>
  void AcceptTyped(TypeList<Ts...>, Callback& callback) {
    using Replay = void (*)(Callback&, NetworkedComponentRegistry&);
    const std::pair<const TypeDescriptor*, Replay> table[] = {
        {&DescriptorOf<Ts>(),
         [](Callback& cb, NetworkedComponentRegistry& r) { cb.template AcceptComponent<Ts>(r); }}...};
    for (const Entry& entry : entries_) {
      if (!entry.type) continue;
      for (const auto& [type, replay] : table) {
        if (type == entry.type) replay(callback, *this);
      }
    }
  }

  int Count() const noexcept { return static_cast<int>(entries_.size()); }
  bool IsSealed() const noexcept { return sealed_; }
  void Seal() noexcept { sealed_ = true; }

  static logging::Logger DefaultLogger();

 private:
  struct Entry {
    const TypeDescriptor* type = nullptr;  // null for a mod component
    std::string full_name;
    interop::ModComponentInfo mod_info{};
    Registration registration{};
  };

  void RegisterCompiled(const TypeDescriptor& type, DeliveryMethod delivery_method);
  void ThrowIfSealed(std::string_view name) const;
  // The next id; refuses when the byte has none left.
  NetworkedComponentId PeekId() const;
  const Registration& Get(std::string_view full_name) const;

  logging::Logger logger_;
  std::unordered_map<std::string, Registration> by_name_;
  std::unordered_map<std::uint8_t, const TypeDescriptor*> types_by_id_;
  std::vector<Entry> entries_;
  int next_id_ = 0;
  bool sealed_ = false;
};

}  // namespace halvern::api::multiplayer
