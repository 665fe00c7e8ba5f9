#include "halvern/game/GameComponents.hpp"

namespace halvern::relay::common::vantor::ecs::components {

// An actor whose base health is 0 or less is never dead.
bool VitalsComponent::IsDead() const noexcept { return hp_base_ > 0.0f && hp_ <= 0.0f; }

}  // namespace halvern::relay::common::vantor::ecs::components
