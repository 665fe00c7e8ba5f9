#pragma once
// The relay's logging set-up: levels, the dropped template, the session
// property, console and rolling file lines and the admin terminal's ring.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/server/logging/AdminPanelLogBuffer.hpp"

namespace halvern::relay::server {

inline constexpr std::string_view kConsoleOutputTemplate =
    "[{Timestamp:HH:mm:ss} {Level:u3}] {Message:lj}{NewLine}{Exception}";
inline constexpr std::string_view kFileOutputTemplate =
    "{Timestamp:yyyy-MM-dd HH:mm:ss.fff zzz} [{Level:u3}] {Message:lj}{NewLine}{Exception}";
// Events with exactly this template are dropped.
inline constexpr std::string_view kDroppedMessageTemplate =
    "An error occurred while watching GameServer events, will retry.";

// Categories under which the web server, the HTTP clients and the
// master-server client log; each has its own minimum level.
inline constexpr std::string_view kWebServerCategory = "Microsoft.AspNetCore";
inline constexpr std::string_view kHttpClientCategory = "System.Net.Http.HttpClient";
inline constexpr std::string_view kMasterApiCategory = "Halvern.Relay.Server.MasterApi";

// Adds "server_uuid": one random id per process, the same on every event.
class SessionInfoEnricher final : public logging::LogEventEnricher {
 public:
  SessionInfoEnricher();
  static const native::Guid& SessionId();
  void Enrich(const logging::LogEvent& event, logging::LogPropertyList& properties) const override;

 private:
  logging::LogValue value_;
};

struct LoggingSetup {
  // Where server-<date>.log goes; empty means the folder "logs" beside the program.
  std::filesystem::path log_directory;
  std::uint64_t file_size_limit = 134'217'728;
  int retained_file_count = 14;
  std::chrono::milliseconds flush_interval{1000};
  std::FILE* console = stdout;  // null: no console output
};

// The folder holding the running program.
std::filesystem::path ProgramDirectory();

// The whole configuration, with the given ring as the terminal's output.
logging::LogConfiguration RelayLogConfiguration(const LoggingSetup& setup,
                                                std::shared_ptr<AdminPanelLogBuffer> admin_buffer);

// Installs the relay's pipeline process-wide and returns the admin ring
// (1,000 entries, subscriber queues of 1,024) for the container. Output of
// libraries that log through spdlog is routed into the pipeline too.
std::shared_ptr<AdminPanelLogBuffer> ConfigureRelayLogging(const LoggingSetup& setup = {});

void FlushRelayLogging() noexcept;
// Flushes and closes every output; call once on the way out.
void CloseAndFlushRelayLogging() noexcept;

// Logs a finished line from a library under a category, taken as text and
// never as a template.
void LogLibraryMessage(std::string_view category, logging::LogLevel level, std::string_view text);

}  // namespace halvern::relay::server
