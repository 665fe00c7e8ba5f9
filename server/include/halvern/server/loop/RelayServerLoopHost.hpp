#pragma once
// The foreground loop thread "relay-server-loop": started and stopped from
// the host's thread, it runs the network server's loop with a pumped context.
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "halvern/api/PumpedSynchronizationContext.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/server/loop/IRelayServerLoop.hpp"

namespace halvern::relay::server {

class RelayServerLoopHost {
 public:
  RelayServerLoopHost(std::shared_ptr<IRelayServerLoop> server, logging::Logger logger);
  ~RelayServerLoopHost();

  void Start();
  // Cancels the loop, stops the server on this thread, waits for the loop to end.
  void StopAsync();
  void Dispose();
  // Completes when the loop thread has finished; fails with the loop's fault.
  std::shared_future<void> Stopped() const { return stopped_future_; }
  api::PumpedSynchronizationContext& Context() { return *context_; }
  // Called on the loop thread after a fault has been logged.
  std::function<void(std::exception_ptr)> OnFaulted;

 private:
  void RunLoopThread();

  std::shared_ptr<IRelayServerLoop> server_;
  logging::Logger logger_;
  std::shared_ptr<api::PumpedSynchronizationContext> context_;
  std::function<void()> pump_;
  std::stop_source cancellation_;
  std::promise<void> stopped_;
  std::shared_future<void> stopped_future_;
  std::thread thread_;
  std::mutex mutex_;
  bool started_ = false;
  std::atomic<bool> disposed_{false};
};

}  // namespace halvern::relay::server
