#pragma once
// What the loop host needs of the network server: start, run on the loop
// thread, stop from any thread.
#include <functional>
#include <future>
#include <stop_token>

namespace halvern::relay::server {

// What the loop host needs of the network server.
class IRelayServerLoop {
 public:
  virtual ~IRelayServerLoop() = default;
  // Starts the transport and raises the start events; the future completes
  // when every start handler has.
  virtual std::future<void> StartAsync(const std::stop_token& token) = 0;
  virtual void Run(const std::stop_token& token, const std::function<void()>& pump) = 0;
  // Safe while a tick runs: the tick completes first.
  virtual void Stop() = 0;
};

}  // namespace halvern::relay::server
