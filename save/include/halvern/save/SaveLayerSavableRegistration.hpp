#pragma once
// The save services' own savable component: SaveLayerComponent, registered
// after the game's savable list. Start-up thread only.
#include "halvern/replication/SavableComponentRegistry.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"

namespace halvern::relay::server::save {

class SaveLayerSavableRegistration final : public api::saves::ISavableComponentRegistration {
 public:
  void Register(api::saves::SavableComponentRegistry& registry) override {
    registry.RegisterComponent<api::saves::SaveLayerComponent>();
  }
};

}  // namespace halvern::relay::server::save
