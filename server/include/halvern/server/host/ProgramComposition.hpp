#pragma once
// The whole service set-up of the program, in its fixed order: options,
// telemetry, logging, the relay server with its world and replication
// services, the modules in the order given (the shipped set: game, mods,
// web), and last the relay loop. BuildProgram is the one start sequence:
// the entry point and every test that runs the composed server call it.
// Start-up thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/IntegerSettings.hpp"
#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::server {

namespace host {
class Host;
class HostApplicationLifetime;
}  // namespace host

// A module's composition (the game's, the mods', the web host's).
using ConfigureModule =
    std::function<void(host::ServiceCollection&, std::shared_ptr<const host::Configuration>)>;

// One module of the program: its composition, the configuration keys it
// reads (a key ending in ":*" stands for itself and every key under it) and
// the ranges of its integer settings.
struct ProgramModule {
  std::string name;
  ConfigureModule configure;
  std::vector<std::string> keys;
  std::vector<host::IntegerSetting> integers{};
};
// In composition order; a module's registrations come after those of the
// modules before it (list order, start order, which registration wins).
using ProgramModules = std::vector<ProgramModule>;

// The relay's own registrations, then each module's, then the relay loop.
void ComposeServices(host::ServiceCollection& services,
                     std::shared_ptr<const host::Configuration> configuration, const ProgramModules& modules);

// Test hooks and the entry point's steps around the build.
struct ProgramOptions {
  // Registers before the composition (what it only adds when missing).
  std::function<void(host::ServiceCollection&)> before{};
  // Registers after the composition (a later registration wins); the
  // process's log pipeline exists from the composition on.
  std::function<void(host::ServiceCollection&)> after{};
  // SIGINT, SIGTERM and SIGQUIT stop the host (the program); off in tests.
  bool console_lifetime = true;
  // Runs once the host is built, before the eager services are created (the
  // program's exit diagnostics start here).
  std::function<void(host::Host&)> built{};
};

// The composed server, ready to run: the container, its lifetime and the host.
struct Program {
  std::shared_ptr<host::HostApplicationLifetime> lifetime;
  std::shared_ptr<host::ServiceProvider> provider;
  std::unique_ptr<host::Host> host;

  Program();
  Program(Program&&) noexcept;
  Program& operator=(Program&&) noexcept;
  ~Program();
};

// The start sequence: the configuration and lifetime as instances, the
// composition, a warning per key of the file, a variable or the command line
// that no part reads, the check of the integer settings' ranges, the
// container and the host, then the eager services (where invalid options
// surface). Throws what a step throws.
Program BuildProgram(std::shared_ptr<const host::Configuration> configuration, const ProgramModules& modules,
                     const ProgramOptions& options = {});

// The relay's own configuration keys (Server, ServerList, Telemetry, the
// master server's address and key, World).
const std::vector<std::string>& RelayConfigurationKeys();
// The ranges of the relay's own integer settings.
const std::vector<host::IntegerSetting>& RelayIntegerSettings();

}  // namespace halvern::relay::server
