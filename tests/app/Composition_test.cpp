// The orders the shipped composition fixes by where its registrations sit:
// the hosted services (started in this order, stopped in reverse) and the
// eager services, the relay's own first, then the modules' (created in this
// order, so their system groups and event handlers come in this order).
// docs/architecture.md lists the same orders; change both together.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "TempSaveRoot.hpp"
#include "halvern/app/ShippedModules.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"

namespace halvern::relay {
namespace {

namespace host = server::host;

// "HostedAdapter<NetworkMetricsSampler>" for the type's full name.
std::string ShortName(const std::type_index& type) {
  int status = 0;
  char* full = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && full ? full : type.name();
  std::free(full);
  name = std::regex_replace(name, std::regex(R"(\(anonymous namespace\)::)"), "");
  return std::regex_replace(name, std::regex(R"([A-Za-z_][A-Za-z_0-9]*::)"), "");
}

std::shared_ptr<const host::Configuration> ShippedConfiguration(const testsupport::TempSaveRoot& saves) {
  host::ConfigurationBuilder builder;
  builder.Add(std::make_unique<host::MemoryConfigurationSource>(
      std::vector<std::pair<std::string, std::string>>{{"Server:Port", "7777"}, saves.Setting()}));
  return builder.Build();
}

// The implementations registered for `service`, in registration order.
std::vector<std::string> Registered(const std::type_info& service) {
  testsupport::TempSaveRoot saves;
  auto configuration = ShippedConfiguration(saves);
  host::ServiceCollection services;
  services.AddInstance(configuration);
  server::ComposeServices(services, configuration, app::ShippedModules());
  std::vector<std::string> names;
  for (const auto& r : services.Registrations())
    if (r.service == std::type_index(service)) names.push_back(ShortName(r.implementation));
  return names;
}

TEST(ShippedComposition, HostedServicesInTheirStartOrder) {
  // Without a plugin host beside the program the mods' place holds the
  // notice that says so; with one it holds ModHostInitializer, then
  // ModComponentHost.
  const std::vector<std::string> expected{
      "MasterServerReporter",                          // relay: telemetry
      "HostedAdapter<NetworkMetricsSampler>",          // relay: network server
      "WorldBootstrap",                                // relay: world state
      "HostedAdapter<SelfHostedConnectionValidator>",  // relay: admission
      "AsyncSaveManager",                              // game: saves
      "PersistedComponentsInitializer",                // game: saves
      "SaveSynchronizer",                              // game: saves
      "VantorMainCharacterInitializer",                // game
      "VantorLoadedNpcSweep",                          // game
      "ModsOffNotice",                                 // mods
      "WebHostedService",                              // web
      "RelayServerBackgroundService",                  // relay: the loop, last
  };
  EXPECT_EQ(Registered(typeid(host::IHostedService)), expected);
}

TEST(ShippedComposition, ModuleEagerServicesInTheirCreationOrder) {
  EXPECT_EQ(Registered(typeid(host::IEagerService)),
            (std::vector<std::string>{"VantorServerSystemsRegistrar", "SaveRootLock"}));
}

// The eager services as the built program creates them (each one's first
// creation, whether asked for by the eager step or by a service made before
// it): the relay's, then the modules'. The update loop comes second: the
// relay server's world state needs it, so it is made while RpcRelayServer is;
// so is the save root's lock, which the world's save store takes first.
TEST(ShippedComposition, EagerServicesInTheirCreationOrder) {
  const std::vector<std::string> eager{
      "RpcRelayServer",
      "ServerEcsUpdateLoop",
      "SaveRootLock",
      "ServerNetworkedStateSynchronizer",
      "ServerMasterClientManager",
      "PersistentIdAssignmentService",
      "VantorServerSystemsRegistrar",
  };
  testsupport::TempSaveRoot saves;
  server::ProgramOptions options;
  options.console_lifetime = false;
  auto program = server::BuildProgram(ShippedConfiguration(saves), app::ShippedModules(), options);
  std::vector<std::string> created;
  for (const auto& type : program.provider->CreatedServices()) {
    std::string name = ShortName(type);
    // A service registered under two types is made once but listed per registration.
    if (std::find(eager.begin(), eager.end(), name) != eager.end() &&
        std::find(created.begin(), created.end(), name) == created.end())
      created.push_back(name);
  }
  EXPECT_EQ(created, eager);
}

}  // namespace
}  // namespace halvern::relay
