#pragma once
// The last hosted service: it starts the loop host last and stops it
// first; host thread only.
#include <memory>

#include "halvern/logging/Log.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/loop/IRelayServerLoop.hpp"
#include "halvern/server/loop/RelayServerLoopHost.hpp"

namespace halvern::relay::server {

// The last hosted service: starts the loop host and stops it first.
class RelayServerBackgroundService final : public host::IHostedService {
 public:
  RelayServerBackgroundService(std::shared_ptr<IRelayServerLoop> server, logging::Logger logger,
                               std::shared_ptr<host::HostApplicationLifetime> lifetime);
  ~RelayServerBackgroundService() override;
  void Start() override;
  void Stop() override;
  RelayServerLoopHost& LoopHost() { return loop_host_; }

 private:
  logging::Logger logger_;
  RelayServerLoopHost loop_host_;
};

}  // namespace halvern::relay::server
