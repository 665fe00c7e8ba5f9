/*
 * Runs the server's update loop with no transport polling. StartAsync marks the server running,
 * reopens the gate and calls the start hooks; Run then blocks its caller in RunServerLoop, and
 * Stop, called from another thread, ends it through the gate.
 */
#include "halvern/server/loop/LoopOnlyRelayServer.hpp"

#include "halvern/server/loop/MonotonicTicks.hpp"
#include "halvern/server/loop/ServerTick.hpp"

namespace halvern::relay::server {

LoopOnlyRelayServer::LoopOnlyRelayServer(std::int32_t port, logging::Logger logger)
    : port_(port), logger_(std::move(logger)) {}

// The work is done synchronously, so the returned future is already complete; an exception from a
// start hook travels inside it.
std::future<void> LoopOnlyRelayServer::StartAsync(const std::stop_token& token) {
  std::promise<void> done;
  if (running_.load()) {
    logger_.Error("Server on port {Port} is already running", port_);
    done.set_value();
    return done.get_future();
  }
  logger_.Information("Starting Relay server on port {Port}", port_);
  running_.store(true);
  // A previous Stop leaves the gate closed, and Run would then end at its first tick.
  gate_.Reopen();
  logger_.Information("Server started on port {Port}", port_);
  try {
    OnServerStarting(token);
    OnServerStarted();
    done.set_value();
  } catch (...) {
    done.set_exception(std::current_exception());
  }
  return done.get_future();
}

void LoopOnlyRelayServer::Run(const std::stop_token& token, const std::function<void()>& pump) {
  if (!running_.load()) {
    logger_.Error("Stopping Relay server on port {Port}", port_);
    return;
  }
  ServerTickParts parts;
  parts.RecordLoopTick = RecordLoopTick;
  parts.RaiseServerUpdate = [this] { OnServerUpdate(); };
  parts.RecordTickDuration = RecordTickDuration;
  RunServerLoop(port_, parts, gate_, token, pump, logger_,
                MakeWaiter ? MakeWaiter() : PrecisePeriodicTimer::TickWaiter::Create());
}

void LoopOnlyRelayServer::Stop() {
  // Of two concurrent calls, the second finds running_ false, so OnServerStopped runs once per
  // start.
  std::lock_guard lock(stop_mutex_);
  if (!running_.load()) {
    logger_.Error("Stopping Relay server on port {Port}", port_);
    return;
  }
  // Let a tick in progress finish; none starts after this.
  gate_.Close();
  running_.store(false);
  OnServerStopped();
}

}  // namespace halvern::relay::server
