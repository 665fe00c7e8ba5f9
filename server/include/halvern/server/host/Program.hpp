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

struct ProgramArguments {
  bool NoDisconnect = false;
  bool Help = false;                  // "--help" or "-h": print the usage and exit 0
  bool Version = false;               // "--version": print the version and exit 0
  std::vector<std::string> Filtered;  // every "--no-disconnect" removed, order kept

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

// Runs the host; a failure is recorded as the host's fault, logged, and then
// ends through the unhandled-failure path (exit code 1).
int RunHost(host::Host& host, ServerExitDiagnostics& diagnostics);

// What --help prints.
std::string ProgramUsage();

// The one line a start failure writes to stderr: "halvern-relay: " and the
// messages of the failure and of what it nests, joined by ": ".
std::string DescribeStartFailure(const std::exception& error);

// Runs the server until it stops; returns the process's exit code. The run
// folder's data is locked first (a second server in it is refused), then
// the program is built (BuildProgram) with `modules` (the executable passes
// the shipped set).
int RunProgram(std::span<const std::string> args, const char* const* environment,
               const ProgramModules& modules);

}  // namespace halvern::relay::server
