#pragma once
// The last system of "Send": one more world update, so every packet of an
// update carries the same network time and the next update the next one.
// Loop thread.
#include "halvern/server/loop/ServerLoop.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::relay::server::replication {

class SendNetworkTimeSystem final : public kelpie::engine::ecs::BaseSystem {
 public:
  explicit SendNetworkTimeSystem(ServerNetworkTime& time)
      : BaseSystem("SendNetworkTimeSystem"), time_(time) {}
  void OnUpdateGroup() override { time_.Advance(); }

 private:
  ServerNetworkTime& time_;
};

}  // namespace halvern::relay::server::replication
