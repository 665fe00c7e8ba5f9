#pragma once
// The game's registrations into the server's registries: which components
// replicate (in protocol order, after the relay's own), which exist at all
// (the source of the entity schema), which are saved, and what the world,
// player, area and cell scope entities carry. Each walks one of the game's
// ordered lists. Stateless except the all-component one, which also puts the
// game's indexed components and tags on the schema's registration object.
// Start-up thread only.
#include "halvern/replication/AllComponentRegistry.hpp"
#include "halvern/replication/NativeComponentRegistry.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/SavableComponentRegistry.hpp"
#include "halvern/replication/ScopeArchetypes.hpp"
#include "kelpie/ecs/Registration.hpp"

namespace halvern::relay::server::vantor {

namespace mp = api::multiplayer;

class VantorNetworkedComponentRegistration final : public mp::INetworkedComponentRegistration {
 public:
  void Register(mp::NetworkedComponentRegistry& registry) override;
};

class VantorWorldRegistration final : public api::IComponentRegistration<mp::WorldComponentRegistry> {
 public:
  void Register(mp::WorldComponentRegistry& registry) override;
};
class VantorPlayerRegistration final : public api::IComponentRegistration<mp::PlayerComponentRegistry> {
 public:
  void Register(mp::PlayerComponentRegistry& registry) override;
};
class VantorAreaRegistration final : public api::IComponentRegistration<mp::AreaComponentRegistry> {
 public:
  void Register(mp::AreaComponentRegistry& registry) override;
};
class VantorCellRegistration final : public api::IComponentRegistration<mp::CellComponentRegistry> {
 public:
  void Register(mp::CellComponentRegistry& registry) override;
};

class VantorComponentRegistration final : public mp::IAllComponentRegistration {
 public:
  // `aot` is kept for Register.
  explicit VantorComponentRegistration(kelpie::engine::ecs::NativeAOT& aot) : aot_(aot) {}
  void Register(mp::AllComponentRegistry& registry) override;

 private:
  kelpie::engine::ecs::NativeAOT& aot_;
};

class VantorSavableComponentRegistration final : public api::saves::ISavableComponentRegistration {
 public:
  void Register(api::saves::SavableComponentRegistry& registry) override;
};

// For hosts that keep a native component registry; the server installs none.
class VantorNativeRegistration final : public api::INativeComponentRegistration {
 public:
  void Register(api::NativeComponentRegistry& registry) override;
};

}  // namespace halvern::relay::server::vantor
