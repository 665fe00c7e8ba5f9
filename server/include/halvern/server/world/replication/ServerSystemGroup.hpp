#pragma once
// A system group whose systems fail alone: an exception from one system's
// update or command-buffer playback is logged (the same system's repeats at
// most one line per second, with the count left out) and the group goes on
// with the next system, its playbacks and the rest of the world update.
// Its systems read the update's timing from this group (ParentGroup()->Tick()).
// Loop thread.
#include <string>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::relay::server::replication {

class ServerSystemGroup final : public kelpie::engine::ecs::SystemGroup {
 public:
  ServerSystemGroup(std::string name, logging::Logger logger)
      : SystemGroup(std::move(name)), logger_(std::move(logger)) {}
  void OnUpdateGroup() override;

 private:
  void Contain(const kelpie::engine::ecs::BaseSystem& system, const char* step, const char* error);

  logging::Logger logger_;
  logging::LogRateLimiter limiter_;
};

}  // namespace halvern::relay::server::replication
