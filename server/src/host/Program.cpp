#include "halvern/server/host/Program.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>

#include "halvern/logging/Log.hpp"
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/host/ServerExitDiagnostics.hpp"
#include "halvern/server/logging/RelayLogging.hpp"

namespace halvern::relay::server {

namespace {
constexpr std::string_view kNoDisconnectFlag = "--no-disconnect";

void FlushLog() noexcept { host::process::FlushLog(); }

// One clear line for the operator instead of a stack dump.
void ReportStartFailure(const std::exception& e) { std::cerr << "halvern-relay: " << e.what() << std::endl; }

// One stderr line and one exit record for each failure reported; 1 when
// there was any.
int ReportExitFailures(ServerExitDiagnostics& diagnostics) {
  const auto failures = host::process::TakeExitFailures();
  if (failures.empty()) return 0;
  std::string detail;
  for (const auto& what : failures) {
    std::cerr << "halvern-relay: " << what << std::endl;
    detail += (detail.empty() ? "" : "\n") + what;
  }
  diagnostics.Record(ServerExitReason::NotRecorded, "the server stopped with failures, so the exit code is 1",
                     detail);
  return 1;
}

[[noreturn]] void OnTerminate() {
  if (auto error = std::current_exception()) host::process::RaiseUnhandledException(error);
  FlushLog();
  std::abort();
}
}  // namespace

ProgramArguments ProgramArguments::Parse(std::span<const std::string> args) {
  ProgramArguments result;
  for (const auto& arg : args) {
    if (arg == kNoDisconnectFlag)
      result.NoDisconnect = true;
    else
      result.Filtered.push_back(arg);
  }
  return result;
}

int RunHost(host::Host& host, ServerExitDiagnostics& diagnostics) {
  try {
    host.Run();
    diagnostics.Record(ServerExitReason::HostLoopReturned, "the host loop returned");
    return 0;
  } catch (const std::exception& e) {
    diagnostics.RecordHostFaulted(std::current_exception());
    logging::GetLogger("Halvern.Relay.Server.Program")
        .Fatal(e, "The relay host terminated with an exception");
    // Then the unhandled-failure path: its record is the last one.
    host::process::RaiseUnhandledException(std::current_exception());
    FlushLog();
    ReportStartFailure(e);
    return 1;
  }
}

std::shared_ptr<const host::Configuration> BuildConfiguration(const ProgramArguments& arguments,
                                                              const char* const* environment,
                                                              const std::filesystem::path& content_root,
                                                              std::ostream& out) {
  host::ConfigurationBuilder builder;
  // Host defaults: the remaining command line.
  builder.Add(std::make_unique<host::CommandLineConfigurationSource>(arguments.Filtered));
  // The program's own sources, after (and over) the defaults.
  out << "Using self-hosted configuration" << std::endl;
  builder.Add(std::make_unique<host::JsonFileConfigurationSource>(content_root / "config.json", false));
  builder.Add(std::make_unique<host::EnvironmentConfigurationSource>("RELAY_", environment));
  if (arguments.NoDisconnect)
    builder.Add(std::make_unique<host::MemoryConfigurationSource>(
        std::vector<std::pair<std::string, std::string>>{{"Server:NoDisconnect", "true"}},
        "the command-line flag --no-disconnect"));
  return builder.Build();
}

int RunProgram(std::span<const std::string> args, const char* const* environment,
               const ConfigureModule& configure_game, const ConfigureModule& configure_web,
               const ConfigureModule& configure_mods) {
  std::set_terminate(OnTerminate);
  auto arguments = ProgramArguments::Parse(args);

  std::shared_ptr<const host::Configuration> configuration;
  try {
    configuration = BuildConfiguration(arguments, environment, std::filesystem::current_path(), std::cout);
  } catch (const std::exception& e) {
    // Nothing of the server exists yet, so nothing is recorded.
    ReportStartFailure(e);
    return 1;
  }

  // Closing the log is the last thing on every way out.
  host::process::SetLogFlush([] { CloseAndFlushRelayLogging(); });
  auto lifetime = std::make_shared<host::HostApplicationLifetime>();
  host::ServiceCollection services;
  try {
    services.AddInstance(configuration);
    services.AddInstance(lifetime);
    ComposeServices(services, configuration, configure_game, configure_web, configure_mods);
  } catch (const std::exception& e) {
    FlushLog();
    ReportStartFailure(e);
    return 1;
  }

  auto provider = std::make_shared<host::ServiceProvider>(std::move(services));
  host::Host host(provider, lifetime, logging::GetLogger("Halvern.Relay.Server.Host"));

  // Lives until the process ends; its exit handler writes the last record.
  auto* diagnostics =
      new ServerExitDiagnostics(lifetime, logging::GetLogger("Halvern.Relay.Server.ServerExitDiagnostics"));

  // After the diagnostics, so that a signal is recorded before the stop it asks for.
  host.UseConsoleLifetime();

  try {
    ConfigurationExtensions::CreateEagerServices(*provider);
  } catch (const std::exception& e) {
    // Outside the guarded run: recorded as an unhandled failure.
    host::process::RaiseUnhandledException(std::current_exception());
    FlushLog();
    ReportStartFailure(e);
    return 1;
  }

  if (int code = RunHost(host, *diagnostics); code != 0) return code;
  // A host that stopped normally can still have lost work or failed its start
  // on the loop (host::process::ReportExitFailure): then the exit is not 0.
  const int code = ReportExitFailures(*diagnostics);
  // The process-exit record comes before the log is closed, so its line reaches the file too.
  host::process::RaiseExit(code);
  FlushLog();
  host::SignalWatcher::Instance().Shutdown();
  return code;
}

}  // namespace halvern::relay::server
