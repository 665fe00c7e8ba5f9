#pragma once
// The network server's loop side: start and run on the loop thread, stop
// from any thread (it waits for the tick in progress).
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>

#include "halvern/logging/Log.hpp"
#include "halvern/native/Event.hpp"
#include "halvern/native/RankedMutex.hpp"
#include "halvern/server/loop/IRelayServerLoop.hpp"
#include "halvern/server/loop/MonotonicTicks.hpp"
#include "halvern/server/loop/TickGate.hpp"

namespace halvern::relay::server {

class RelayServer;

// The loop side of the network server: its start (a throwing transport start
// ends the process with code 1), the tick, and a stop that waits for a tick
// in progress. When the port cannot be bound the loop still runs, without a
// socket, and repeats the failure at most once a minute.
class RelayServerLoop final : public IRelayServerLoop {
 public:
  static constexpr std::int64_t kSocketReminderInterval = 600'000'000;  // 1 min in 100 ns units

  explicit RelayServerLoop(std::shared_ptr<RelayServer> server,
                           std::function<std::int64_t()> monotonic_ticks = MonotonicTicks);
  ~RelayServerLoop() override;
  std::future<void> StartAsync(const std::stop_token& token) override;
  void Run(const std::stop_token& token, const std::function<void()>& pump) override;
  void Stop() override;
  const std::shared_ptr<RelayServer>& Server() const noexcept { return server_; }

 private:
  void RemindWithoutSocket();

  std::shared_ptr<RelayServer> server_;
  logging::Logger logger_;
  std::function<std::int64_t()> now_;
  // Written by the start, read by the ticks, all on the loop thread.
  bool without_socket_ = false;
  std::int64_t last_socket_reminder_ = 0;
  TickGate gate_;
  EventToken started_marker_;
  std::atomic<bool> transport_started_{false};
  // Start and stop exclude each other; taken before the gate.
  native::RankedMutex life_mutex_{native::LockRank::kLoopLife};
  bool stop_called_ = false;
};

}  // namespace halvern::relay::server
