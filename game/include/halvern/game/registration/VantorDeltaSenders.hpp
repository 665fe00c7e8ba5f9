#pragma once
// The factory of the server's delta senders for the game's networked
// component types (its generated list without the core's, which the
// server's own factory covers). Made at composition; used on the loop thread.
#include <memory>

#include "halvern/server/world/replication/ServerSendComponentDeltaSystem.hpp"

namespace halvern::relay::server::vantor {

std::shared_ptr<replication::IDeltaSenderFactory> MakeVantorDeltaSenderFactory();

}  // namespace halvern::relay::server::vantor
