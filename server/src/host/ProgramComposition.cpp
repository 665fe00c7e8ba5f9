/*
 * Builds the relay program from a configuration: it registers the services, checks keys and
 * integer settings, then makes the provider, the host and the eager services. Modules add their
 * own services, known keys and integer settings to those of the server. The options hook in before
 * the registrations, after the checks and once the host exists. An exception from a step leaves
 * BuildProgram, and the caller gets no Program.
 */
#include "halvern/server/host/ProgramComposition.hpp"

#include "halvern/logging/Log.hpp"
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/ConfigurationKeys.hpp"
#include "halvern/server/host/Host.hpp"

namespace halvern::relay::server {

Program::Program() = default;
Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;
Program::~Program() = default;

void ComposeServices(host::ServiceCollection& services,
                     std::shared_ptr<const host::Configuration> configuration,
                     const ProgramModules& modules) {
  ConfigurationExtensions::ConfigureServerOptions(services, configuration);
  ConfigurationExtensions::ConfigureServerTelemetry(services);
  ConfigurationExtensions::ConfigureOpenTelemetry(services);
  ConfigurationExtensions::ConfigureRelayServer(services);
  // Modules register in list order, after the server's own services and before the background
  // service; one without a configure function is skipped.
  for (const auto& module : modules)
    if (module.configure) module.configure(services, configuration);
  ConfigurationExtensions::AddRelayServerBackgroundService(services);
}

Program BuildProgram(std::shared_ptr<const host::Configuration> configuration, const ProgramModules& modules,
                     const ProgramOptions& options) {
  // Before any service can write to a socket: a peer that left ends its
  // answer, never the process.
  host::SignalWatcher::IgnoreBrokenPipes();
  Program program;
  program.lifetime = std::make_shared<host::HostApplicationLifetime>();
  host::ServiceCollection services;
  services.AddInstance(configuration);
  services.AddInstance(program.lifetime);
  if (options.before) options.before(services);
  ComposeServices(services, configuration, modules);
  // The log exists from the composition on.
  std::vector<std::string> known = RelayConfigurationKeys();
  std::vector<host::IntegerSetting> integers = RelayIntegerSettings();
  for (const auto& module : modules) {
    known.insert(known.end(), module.keys.begin(), module.keys.end());
    integers.insert(integers.end(), module.integers.begin(), module.integers.end());
  }
  const auto logger = logging::GetLogger("Halvern.Relay.Server.Program");
  host::WarnUnknownKeys(*configuration, known, logger);
  // Works on the merged list, so a module's integer out of range also throws here, before a
  // provider or host exists.
  host::CheckIntegerSettings(*configuration, integers, logger);
  if (options.after) options.after(services);
  // The collection is moved away here, so a registration has to be made by the after hook at the
  // latest.
  program.provider = std::make_shared<host::ServiceProvider>(std::move(services));
  program.host =
      std::make_unique<host::Host>(program.provider, program.lifetime,
                                   logging::GetLogger("Halvern.Relay.Server.Host"), options.console_lifetime);
  if (options.built) options.built(*program.host);
  // Comes after the built hook because RunProgram creates its exit record there; an eager service
  // that throws then finds the record in place.
  ConfigurationExtensions::CreateEagerServices(*program.provider);
  return program;
}

}  // namespace halvern::relay::server
