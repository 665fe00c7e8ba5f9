/*
 * Builds the relay's logging pipeline and feeds spdlog output into it. ConfigureRelayLogging turns
 * a LoggingSetup into sinks, level overrides and an enricher, installs them, and then makes a
 * forwarding logger spdlog's default. That logger's sink hands its messages to LogLibraryMessage,
 * which looks up a pipeline logger by category, so library text passes the same level check there.
 * The admin buffer is shared: the pipeline holds it as a sink while the caller keeps the returned
 * pointer.
 */
#include "halvern/server/logging/RelayLogging.hpp"

#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <mutex>
#include <system_error>

namespace halvern::relay::server {

namespace {

logging::LogLevel FromSpdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return logging::LogLevel::Verbose;
    case spdlog::level::debug:
      return logging::LogLevel::Debug;
    case spdlog::level::info:
      return logging::LogLevel::Information;
    case spdlog::level::warn:
      return logging::LogLevel::Warning;
    case spdlog::level::err:
      return logging::LogLevel::Error;
    // Takes in critical and also off, the values that the cases above leave out.
    default:
      return logging::LogLevel::Fatal;
  }
}

// spdlog output of any library: forwarded under the spdlog logger's name.
class ForwardingSpdlogSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Lengths are passed explicitly because spdlog's string views need not end in a null
    // character.
    LogLibraryMessage(std::string_view(msg.logger_name.data(), msg.logger_name.size()), FromSpdlog(msg.level),
                      std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

void RouteSpdlog() {
  // ConfigureRelayLogging may run more than once, but the default spdlog logger is replaced just
  // the first time.
  static std::once_flag once;
  std::call_once(once, [] {
    auto logger = std::make_shared<spdlog::logger>("spdlog", std::make_shared<ForwardingSpdlogSink>());
    logger->set_level(spdlog::level::trace);  // the pipeline applies the levels
    spdlog::set_default_logger(std::move(logger));
  });
}

}  // namespace

SessionInfoEnricher::SessionInfoEnricher() : value_(logging::LogScalar{SessionId().ToString()}) {}

const native::Guid& SessionInfoEnricher::SessionId() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // id stays the same for the life of the process.
  static const native::Guid id = native::Guid::NewGuid();
  return id;
}

void SessionInfoEnricher::Enrich(const logging::LogEvent&, logging::LogPropertyList& properties) const {
  properties.AddIfAbsent("server_uuid", value_);
}

std::filesystem::path ProgramDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The error_code overload keeps this fallback from throwing; if the working directory can't be
  // read either, the result is an empty path.
  if (ec || exe.empty()) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

logging::LogConfiguration RelayLogConfiguration(const LoggingSetup& setup,
                                                std::shared_ptr<AdminPanelLogBuffer> admin_buffer) {
  using logging::LogLevel;
  logging::LogConfiguration config;
  config.minimum_level = LogLevel::Information;
  config.exclude.push_back(
      [](const logging::LogEvent& e) { return e.message_template == kDroppedMessageTemplate; });
  config.enrichers.push_back(std::make_shared<SessionInfoEnricher>());
  if (setup.console)
    config.sinks.push_back(
        {std::make_shared<logging::ConsoleSink>(kConsoleOutputTemplate, setup.console), LogLevel::Verbose});
  logging::RollingFileOptions file;
  // An empty log_directory selects "logs" beside the executable, not below the working directory,
  // so the place doesn't depend on where the server was launched from.
  const auto directory = setup.log_directory.empty() ? ProgramDirectory() / "logs" : setup.log_directory;
  file.path = directory / "server-.log";
  file.output_template = std::string(kFileOutputTemplate);
  file.file_size_limit = setup.file_size_limit;
  file.retained_file_count = setup.retained_file_count;
  config.sinks.push_back({std::make_shared<logging::RollingFileSink>(std::move(file)), LogLevel::Verbose});
  config.overrides = {{std::string(kWebServerCategory), LogLevel::Warning},
                      {std::string(kHttpClientCategory), LogLevel::Warning},
                      {std::string(kMasterApiCategory), LogLevel::Fatal}};
  // A null buffer leaves this sink out, so the configuration can also be built without an admin
  // panel.
  if (admin_buffer) config.sinks.push_back({std::move(admin_buffer), LogLevel::Information});
  config.flush_interval = setup.flush_interval;
  return config;
}

std::shared_ptr<AdminPanelLogBuffer> ConfigureRelayLogging(const LoggingSetup& setup) {
  auto buffer = std::make_shared<AdminPanelLogBuffer>(1000, 1024);
  logging::ConfigureLogging(RelayLogConfiguration(setup, buffer));
  RouteSpdlog();
  return buffer;
}

void FlushRelayLogging() noexcept { logging::FlushLogging(); }

void CloseAndFlushRelayLogging() noexcept { logging::CloseAndFlushLogging(); }

void LogLibraryMessage(std::string_view category, logging::LogLevel level, std::string_view text) {
  const auto logger = logging::GetLogger(category);
  if (!logger.IsEnabled(level)) return;
  // The library's text goes in as an argument and not as the template, so braces in it, as in
  // "{id}", are not taken for placeholders.
  logger.Write(level, nullptr, "{Message:l}", text);
}

}  // namespace halvern::relay::server
