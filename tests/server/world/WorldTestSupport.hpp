#pragma once
// The program's build (BuildProgram with the shipped game module, without the
// web host and the mods), not started: the world's scheduler belongs to the
// thread that built it, so the world state's work runs on the test thread as
// it would on the loop thread. Tests add their own registrations (templates,
// providers, seeders, retention) before it is built.
#include <unistd.h>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TempSaveRoot.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/app/ShippedModules.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server::testing {

class ComposedWorld {
 public:
  explicit ComposedWorld(const std::function<void(host::ServiceCollection&)>& add = {}) {
    host::ConfigurationBuilder builder;
    builder.Add(std::make_unique<host::MemoryConfigurationSource>(
        std::vector<std::pair<std::string, std::string>>{{"Server:Port", "1"}, saves_.Setting()}));
    auto configuration = builder.Build();
    // The program's build with the game module alone; its host is not run.
    ProgramOptions options;
    options.console_lifetime = false;
    options.after = [&add](host::ServiceCollection& services) {
      // The world state's own rules, without the game's: no retained scopes, no
      // game player templates (tests/game/wiring covers those).
      services.RemoveAll(typeid(IPlayerTemplate));
      services.ReplaceSingleton<ScopeRetentionOptions>(
          [](host::ServiceProvider&) { return std::make_shared<ScopeRetentionOptions>(); });
      if (add) add(services);
    };
    program_ = BuildProgram(configuration, app::ShippedModulesOnly({"game"}), options);
    provider_ = program_.provider;
  }
  ~ComposedWorld() { provider_->Dispose(); }

  template <class T>
  std::shared_ptr<T> Get() {
    return provider_->GetRequiredService<T>();
  }
  ServerState& State() { return *Get<ServerState>(); }
  api::Store& Store() { return *Get<api::Store>(); }
  kelpie::engine::ecs::EntityStore& Entities() { return *Get<kelpie::engine::ecs::EntityStore>(); }
  RelayServer& Relay() { return *Get<RelayServer>(); }
  ServerEcsStoreBinding& Binding() { return *Get<ServerEcsUpdateLoop>()->StoreBinding(); }
  api::multiplayer::INetworkedEntityManager& Manager() {
    return *Get<api::multiplayer::INetworkedEntityManager>();
  }

  int EntityCount() { return Entities().Count(); }

 private:
  // First: it outlives the server that writes into it.
  halvern::testsupport::TempSaveRoot saves_;
  Program program_;
  std::shared_ptr<host::ServiceProvider> provider_;
};

}  // namespace halvern::relay::server::testing
