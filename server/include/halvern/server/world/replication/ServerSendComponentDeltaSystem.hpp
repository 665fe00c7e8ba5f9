#pragma once
// The server's delta sender of one networked component type: the base
// writes the changes of T per owner and scope, the shared DeltaSendRouter
// picks the scopes and the recipients. Nothing here differs by T but the
// base; the instances come from the schema's ordered instance lists through
// DeltaSenderFactory. Loop thread, in the "Send" group.
#include <memory>
#include <optional>
#include <utility>

#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/SendComponentDeltaSystemBase.hpp"
#include "halvern/server/world/replication/DeltaSendRouter.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::relay::server::replication {

template <class T>
class ServerSendComponentDeltaSystem final : public api::multiplayer::SendComponentDeltaSystemBase<T> {
  using Base = api::multiplayer::SendComponentDeltaSystemBase<T>;

 public:
  ServerSendComponentDeltaSystem(DeltaSendRouter& router, api::multiplayer::NetworkedComponentId id,
                                 DeliveryMethod delivery)
      : Base([&router] { return router.CurrentTime(); }, id, true), router_(router), delivery_(delivery) {}

  DeliveryMethod Delivery() const noexcept { return delivery_; }

 protected:
  void OnUpdate() override {
    if (!this->BeginSendWithWorld()) return;
    router_.ForEachScope([this](const SendContext& context) {
      if (context.Kind != SendContext::kWorld) this->Send(context);
    });
  }
  std::optional<std::int32_t> MaxPacketSize() override { return router_.MaxPacketSize(delivery_); }
  void SendExceptOwner(PlayerId owner, NetDataWriter& packet, const SendContext& context) override {
    router_.Send(context, owner, false, packet, delivery_);
  }
  void SendToOwner(PlayerId owner, NetDataWriter& packet, const SendContext& context) override {
    router_.Send(context, owner, true, packet, delivery_);
  }
  void SendOversize(PlayerId owner, NetDataWriter& packet, const SendContext& context,
                    bool to_owner) override {
    router_.Send(context, owner, to_owner, packet, DeliveryMethod::ReliableOrdered);
  }

 private:
  DeltaSendRouter& router_;
  DeliveryMethod delivery_;
};

// Makes the sender of a registered type when the type is on its list.
class IDeltaSenderFactory {
 public:
  virtual ~IDeltaSenderFactory() = default;
  virtual std::unique_ptr<kelpie::engine::ecs::BaseSystem> Create(const TypeDescriptor& type,
                                                                  api::multiplayer::NetworkedComponentId id,
                                                                  DeliveryMethod delivery,
                                                                  DeltaSendRouter& router) const = 0;
};

// Over one instance list (a layer's generated list): one table row per type.
template <class List>
class DeltaSenderFactory;

template <class... Ts>
class DeltaSenderFactory<TypeList<Ts...>> final : public IDeltaSenderFactory {
 public:
  std::unique_ptr<kelpie::engine::ecs::BaseSystem> Create(const TypeDescriptor& type,
                                                          api::multiplayer::NetworkedComponentId id,
                                                          DeliveryMethod delivery,
                                                          DeltaSendRouter& router) const override {
    using Make = std::unique_ptr<kelpie::engine::ecs::BaseSystem> (*)(api::multiplayer::NetworkedComponentId,
                                                                      DeliveryMethod, DeltaSendRouter&);
    static const std::pair<const TypeDescriptor*, Make> table[] = {
        {&DescriptorOf<Ts>(),
         [](api::multiplayer::NetworkedComponentId i, DeliveryMethod d,
            DeltaSendRouter& r) -> std::unique_ptr<kelpie::engine::ecs::BaseSystem> {
           return std::make_unique<ServerSendComponentDeltaSystem<Ts>>(r, i, d);
         }}...};
    for (const auto& [descriptor, make] : table)
      if (descriptor == &type) return make(id, delivery, router);
    return nullptr;
  }
};

}  // namespace halvern::relay::server::replication
