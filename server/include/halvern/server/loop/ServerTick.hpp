#pragma once
// The fixed-rate tick of the loop thread "relay-server-loop": its period,
// its parts in order and the loop that runs them.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "halvern/logging/Log.hpp"
#include "halvern/server/loop/PrecisePeriodicTimer.hpp"
#include "halvern/server/loop/TickGate.hpp"

namespace halvern::relay::server {

// The tick period in units of 100 ns: 8.3333 ms, about 120 ticks a second.
inline constexpr std::int64_t kServerTickPeriod = 83'333;
inline constexpr std::string_view kLoopThreadName = "relay-server-loop";

// What one tick does, in order. Each hook may be empty.
struct ServerTickParts {
  std::function<void()> RecordLoopTick;                  // metrics tick counter
  std::function<void()> Poll;                            // the transport's event poll
  std::function<void()> RaiseServerUpdate;               // OnServerUpdate
  std::function<void()> RunQueuedActions;                // the network scheduler
  std::function<void()> WakeSender;                      // the transport's logic thread
  std::function<void(std::int64_t)> RecordTickDuration;  // 100 ns units
  bool WithoutGameSocket = false;                        // the port could not be bound
};

// Runs ticks until the token is cancelled; a cancellation leaves normally.
// Used by the network server's Run.
void RunServerLoop(
    std::int32_t port, const ServerTickParts& parts, TickGate& gate, const std::stop_token& token,
    const std::function<void()>& pump, const logging::Logger& logger,
    std::unique_ptr<PrecisePeriodicTimer::TickWaiter> waiter = PrecisePeriodicTimer::TickWaiter::Create());

}  // namespace halvern::relay::server
