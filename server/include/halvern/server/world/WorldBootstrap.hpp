#pragma once
// Puts the world in place when the network server has started: the world
// scope entity (restored or new and seeded), every saved area and then cell
// when empty scopes are retained (those that hold nothing but themselves
// released again), then OnWorldEntityCreated through the world state. Start and stop run on the host thread
// and only (un)subscribe; the work runs on the loop thread inside the server's start, and a failure there
// fails that start.
#include <chrono>

#include "halvern/logging/Log.hpp"
#include "halvern/server/loop/IHostedService.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/world/IScopeEntityProvider.hpp"
#include "halvern/server/world/ScopeLifecycleSynchronizer.hpp"
#include "halvern/server/world/ScopeRetentionOptions.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server {

class WorldBootstrap final : public host::IHostedService {
 public:
  WorldBootstrap(RelayServer& relay, ServerEcsUpdateLoop& loop, ScopeLifecycleSynchronizer& scopes,
                 ServerState& state, IScopeEntityProvider& provider, ScopeRetentionOptions retention,
                 logging::Logger logger);
  ~WorldBootstrap() override;

  void Start() override;  // subscribes to the server-started event
  void Stop() override;   // unsubscribes

  // The server-started handler (loop thread).
  void OnServerStarted();
  void RestoreSavedScopes();

 private:
  RelayServer& relay_;
  ServerEcsUpdateLoop& loop_;
  ScopeLifecycleSynchronizer& scopes_;
  ServerState& state_;
  IScopeEntityProvider& provider_;
  const bool retain_empty_scopes_;
  logging::Logger logger_;
  EventToken started_;
};

}  // namespace halvern::relay::server
