#include "halvern/server/host/Program.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>

#include "halvern/ProductVersion.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/FolderLock.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/host/ServerExitDiagnostics.hpp"
#include "halvern/server/logging/RelayLogging.hpp"

namespace halvern::relay::server {

namespace {
constexpr std::string_view kNoDisconnectFlag = "--no-disconnect";

void FlushLog() noexcept { host::process::FlushLog(); }

void AppendMessages(const std::exception& e, std::string& out) {
  std::string_view what = e.what();
  if (!what.empty()) {
    if (!out.empty()) out += ": ";
    out += what;
  }
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& nested) {
    AppendMessages(nested, out);
  } catch (...) {
  }
}

// The messages of a failure and of what it nests, joined by ": ".
std::string StartFailureCause(const std::exception& error) {
  std::string text;
  AppendMessages(error, text);
  return text;
}

// One clear line for the operator instead of a stack dump.
void ReportStartFailure(const std::exception& e) { std::cerr << DescribeStartFailure(e) << std::endl; }

// The same cause in the exit record and on stderr.
void RefuseStart(ServerExitDiagnostics& diagnostics, const std::exception& e) {
  diagnostics.RecordStartRefused(StartFailureCause(e));
  ReportStartFailure(e);
}

// Every way out once the exit record exists, but a fault's: the
// process-exit record, then the log closed last.
int EndRun(int code) {
  host::process::RaiseExit(code);
  FlushLog();
  host::SignalWatcher::Instance().Shutdown();
  return code;
}

// One stderr line and one exit record for each failure reported; 1 when
// there was any.
int ReportExitFailures(ServerExitDiagnostics& diagnostics) {
  const auto failures = host::process::TakeExitFailures();
  if (failures.empty()) return kExitSuccess;
  std::string detail;
  for (const auto& what : failures) {
    host::process::WriteStderrLine(what);
    detail += (detail.empty() ? "" : "\n") + what;
  }
  diagnostics.Record(ServerExitReason::NotRecorded, "the server stopped with failures, so the exit code is 1",
                     detail);
  return kExitFailure;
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
    else if (arg == "--help" || arg == "-h")
      result.Help = true;
    else if (arg == "--version")
      result.Version = true;
    else
      result.Filtered.push_back(arg);
  }
  result.Ignored = host::CommandLineConfigurationSource(result.Filtered).Ignored();
  return result;
}

int StartFailureExitCode(const std::exception& error) {
  return dynamic_cast<const IOException*>(&error) != nullptr ? kExitFailure : kExitConfiguration;
}

int RunHost(host::Host& host, ServerExitDiagnostics& diagnostics) {
  try {
    host.Run();
    diagnostics.Record(ServerExitReason::HostLoopReturned, "the host loop returned");
    return kExitSuccess;
  } catch (const std::exception& e) {
    const auto logger = logging::GetLogger("Halvern.Relay.Server.Program");
    if (host.StartFailed()) {
      // A hosted service refused its start (the web port taken, a database
      // that cannot be opened): what started has stopped, nothing ran.
      logger.Fatal(e, "The relay host did not start");
      RefuseStart(diagnostics, e);
      return kExitFailure;
    }
    diagnostics.RecordHostFaulted(std::current_exception());
    logger.Fatal(e, "The relay host terminated with an exception");
    // Then the unhandled-failure path: its record is the last one.
    host::process::RaiseUnhandledException(std::current_exception());
    FlushLog();
    ReportStartFailure(e);
    return kExitFailure;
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

std::string DescribeStartFailure(const std::exception& error) {
  return "halvern-relay: " + StartFailureCause(error);
}

std::string ProgramUsage() {
  return "Usage: halvern-relay [--no-disconnect] [--Section:Key=value ...]\n"
         "\n"
         "Runs the Vantor relay server in the working directory, which must hold config.json.\n"
         "\n"
         "  --no-disconnect        keep unresponsive clients connected (Server:NoDisconnect)\n"
         "  --Section:Key=value    a setting below config.json (which wins for the same key)\n"
         "  --help, -h             print this text and exit\n"
         "  --version              print the version and exit\n"
         "\n"
         "Variables RELAY_<Section>__<Key> override config.json; SERVER_API_KEY sets the API key.\n"
         "SIGINT, SIGTERM and SIGQUIT stop the server and save the world.\n"
         "\n"
         "Exit codes:\n"
         "  0   stopped cleanly\n"
         "  1   a failure: the machine refused the start (a port taken, a folder that\n"
         "      cannot be written) or something failed while running (a save not\n"
         "      written, a newer save, a fault of the host)\n"
         "  78  the configuration was refused at start (a value, config.json, another\n"
         "      server on the same folder or save folder); nothing ran\n";
}

int RunProgram(std::span<const std::string> args, const char* const* environment,
               const ProgramModules& modules) {
  std::set_terminate(OnTerminate);
  auto arguments = ProgramArguments::Parse(args);
  if (arguments.Help) {
    std::cout << ProgramUsage() << std::flush;
    return kExitSuccess;
  }
  if (arguments.Version) {
    std::cout << "halvern-relay " << kProductVersion << std::endl;
    return kExitSuccess;
  }

  std::shared_ptr<const host::Configuration> configuration;
  try {
    configuration = BuildConfiguration(arguments, environment, std::filesystem::current_path(), std::cout);
  } catch (const std::exception& e) {
    // config.json missing or unreadable: nothing of the server exists yet,
    // so nothing is recorded.
    ReportStartFailure(e);
    return kExitConfiguration;
  }
  std::optional<host::FolderLock> lock;
  try {
    // Before anything of the server writes beside the program: a second
    // server in this folder stops here, leaving the first one's files (its
    // exit record among them) alone.
    lock.emplace(host::FolderLock::AcquireRunFolder(ProgramDirectory() / "data"));
  } catch (const IOException& e) {
    // No server holds a folder that cannot be made or locked (data/ a plain
    // file, say): the refusal is recorded, where logs/ can be written. No
    // log exists yet, so the stderr line stays the one message. The record
    // lives until the process ends; its exit handler writes the last record.
    RefuseStart(*new ServerExitDiagnostics(nullptr, logging::Logger()), e);
    return EndRun(kExitFailure);
  } catch (const std::exception& e) {
    ReportStartFailure(e);
    return StartFailureExitCode(e);
  }

  // Closing the log is the last thing on every way out.
  host::process::SetLogFlush([] { CloseAndFlushRelayLogging(); });
  ServerExitDiagnostics* diagnostics = nullptr;
  // Lives until the process ends; its exit handler writes the last record.
  auto start_diagnostics = [&diagnostics](std::shared_ptr<host::HostApplicationLifetime> lifetime) {
    if (!diagnostics)
      diagnostics = new ServerExitDiagnostics(
          std::move(lifetime), logging::GetLogger("Halvern.Relay.Server.ServerExitDiagnostics"));
  };
  ProgramOptions options;
  options.built = [&start_diagnostics, &arguments](host::Host& host) {
    start_diagnostics(host.Services().GetRequiredService<host::HostApplicationLifetime>());
    // After the diagnostics, so that a signal is recorded before the stop it asks for.
    host.UseConsoleLifetime();
    const auto logger = logging::GetLogger("Halvern.Relay.Server.Program");
    for (const auto& argument : arguments.Ignored)
      logger.Warning(
          "Command-line argument \"{Argument}\" is ignored: it sets no key (use --Section:Key=value)",
          argument);
  };
  Program program;
  try {
    program = BuildProgram(configuration, modules, options);
  } catch (const std::exception& e) {
    // Refused while composing (a web setting) or while the eager services
    // were made (invalid options, the save folder held by another server):
    // the record keeps the reason, the operator gets one line on stderr.
    start_diagnostics(nullptr);
    RefuseStart(*diagnostics, e);
    return EndRun(StartFailureExitCode(e));
  }

  const int run = RunHost(*program.host, *diagnostics);
  // A fault of the host ended through the unhandled-failure path.
  if (run != kExitSuccess && !program.host->StartFailed()) return run;
  // A host that stopped normally can still have lost work or failed its start
  // on the loop (host::process::ReportExitFailure): then the exit is not 0.
  const int failures = ReportExitFailures(*diagnostics);
  return EndRun(run != kExitSuccess ? run : failures);
}

}  // namespace halvern::relay::server
