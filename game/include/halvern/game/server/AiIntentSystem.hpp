#pragma once
// Removes finished AI intents from the head of an NPC's AiIntentComponent
// queue: an intent leaves only when the owner's client has reported an
// outcome (AiStateComponent) for it or for a later intent (16-bit sequence
// numbers compared in serial order). Completed intents are logged at Debug,
// failed ones at Information; an outcome outside the enumeration drops the
// intent as failed, with one limited Warning per second for the owner. Runs
// in every run of the game's group; writes only the visited NPC's queue.
// Loop thread.
#include <cstdint>

#include "halvern/game/GameComponents.hpp"
#include "halvern/game/server/CoarseMonotonicClock.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::relay::server::vantor {

class AiIntentSystem final
    : public kelpie::engine::ecs::QuerySystem<api::multiplayer::MetadataComponent,
                                              relay::common::vantor::ecs::components::AiIntentComponent,
                                              relay::common::vantor::ecs::components::AiStateComponent> {
 public:
  explicit AiIntentSystem(logging::Logger logger, MillisecondClock clock = &CoarseMonotonicMilliseconds);
  void SetClock(MillisecondClock clock) { clock_ = std::move(clock); }

 protected:
  void OnUpdate() override;

 private:
  using AiIntent = relay::common::vantor::ecs::components::AiIntentComponent;
  using AiState = relay::common::vantor::ecs::components::AiStateComponent;

  void Apply(const api::multiplayer::MetadataComponent& metadata, AiIntent& intent, const AiState& state);

  logging::Logger logger_;
  MillisecondClock clock_;
  logging::LogRateLimiter limiter_;
};

}  // namespace halvern::relay::server::vantor
