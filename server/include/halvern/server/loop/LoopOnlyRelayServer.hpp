#pragma once
// A loop side without transport, for tools and tests; its events are
// raised on the loop thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>

#include "halvern/logging/Log.hpp"
#include "halvern/native/Event.hpp"
#include "halvern/server/loop/IRelayServerLoop.hpp"
#include "halvern/server/loop/PrecisePeriodicTimer.hpp"
#include "halvern/server/loop/TickGate.hpp"

namespace halvern::relay::server {

// A loop side without transport, for tools and tests: an empty world, the
// events and the tick.
class LoopOnlyRelayServer final : public IRelayServerLoop {
 public:
  LoopOnlyRelayServer(std::int32_t port, logging::Logger logger);
  std::future<void> StartAsync(const std::stop_token& token) override;
  void Run(const std::stop_token& token, const std::function<void()>& pump) override;
  void Stop() override;

  Event<const std::stop_token&> OnServerStarting;
  Event<> OnServerStarted;
  Event<> OnServerStopped;
  Event<> OnServerUpdate;
  // Metrics seams: count ticks and their durations.
  std::function<void()> RecordLoopTick;
  std::function<void(std::int64_t)> RecordTickDuration;
  std::function<std::unique_ptr<PrecisePeriodicTimer::TickWaiter>()> MakeWaiter;

  bool IsRunning() const { return running_.load(); }

 private:
  std::int32_t port_;
  logging::Logger logger_;
  std::atomic<bool> running_{false};
  TickGate gate_;
  std::mutex stop_mutex_;
};

}  // namespace halvern::relay::server
