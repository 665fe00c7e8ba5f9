#pragma once
// The entry point: command line and configuration sources, composition,
// exit diagnostics, the host run and the log flush on every way out.
#include <exception>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ProgramComposition.hpp"

namespace halvern::relay::server {

// The process's exit codes. A start refused for its configuration (a value,
// config.json, another server on the same folder or saves) has its own code,
// so a supervisor can leave it alone while it restarts a crash.
enum ExitCode : int {
  kExitSuccess = 0,
  kExitFailure = 1,        // a failure of the machine or while running
  kExitConfiguration = 78  // as sysexits' EX_CONFIG
};

struct ProgramArguments {
  bool NoDisconnect = false;
  bool Help = false;                  // "--help" or "-h": print the usage and exit 0
  bool Version = false;               // "--version": print the version and exit 0
  std::vector<std::string> Filtered;  // every "--no-disconnect" removed, order kept
  // The filtered arguments that set no key (neither "--Key=value" nor
  // "--Key value"), warned about once the log exists.
  std::vector<std::string> Ignored;

  static ProgramArguments Parse(std::span<const std::string> args);
};

// The configuration in its precedence, lowest first: host defaults, the
// remaining command line, config.json (required), RELAY_ variables, and
// Server:NoDisconnect=true when the flag was given. Writes "Using self-hosted
// configuration" to `out` first.
std::shared_ptr<const host::Configuration> BuildConfiguration(const ProgramArguments& arguments,
                                                              const char* const* environment,
                                                              const std::filesystem::path& content_root,
                                                              std::ostream& out);

class ServerExitDiagnostics;
namespace host {
class Host;
}

// Runs the host. A hosted service's start that throws is recorded as a
// refused start and named on stderr (kExitFailure; the caller writes the
// process exit). Any other failure is recorded as the host's fault, logged,
// and then ends through the unhandled-failure path (kExitFailure).
int RunHost(host::Host& host, ServerExitDiagnostics& diagnostics);

// What --help prints.
std::string ProgramUsage();

// The one line a start failure writes to stderr: "halvern-relay: " and the
// messages of the failure and of what it nests, joined by ": ".
std::string DescribeStartFailure(const std::exception& error);

// The exit code of a start refused before the host ran: kExitFailure when the
// machine refused it (an IOException: a folder that cannot be made or
// locked), else kExitConfiguration.
int StartFailureExitCode(const std::exception& error);

// Runs the server until it stops; returns the process's exit code. The run
// folder's data is locked first (a second server in it is refused), then
// the program is built (BuildProgram) with `modules` (the executable passes
// the shipped set). A start refused from the composition on is recorded as
// refused, with its cause, and ends with the process-exit record.
int RunProgram(std::span<const std::string> args, const char* const* environment,
               const ProgramModules& modules);

}  // namespace halvern::relay::server
