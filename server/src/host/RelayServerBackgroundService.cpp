/*
 * Runs the relay server loop as a hosted service: Start and Stop pass on to the loop host, and a
 * fault of the loop asks the application lifetime to stop.
 */
#include "halvern/server/host/RelayServerBackgroundService.hpp"

namespace halvern::relay::server {

RelayServerBackgroundService::RelayServerBackgroundService(
    std::shared_ptr<IRelayServerLoop> server, logging::Logger logger,
    std::shared_ptr<host::HostApplicationLifetime> lifetime)
    : logger_(logger), loop_host_(std::move(server), logger) {
  // A faulted loop stops the host, as a failed background service does.
  loop_host_.OnFaulted = [logger, lifetime](std::exception_ptr error) {
    try {
      // Rethrown to get at the message. An error not derived from std::exception goes unlogged,
      // but the host is still stopped below.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger.Fatal(e, "BackgroundService failed");
    } catch (...) {
    }
    if (lifetime) lifetime->StopApplication();
  };
}

RelayServerBackgroundService::~RelayServerBackgroundService() { loop_host_.Dispose(); }

void RelayServerBackgroundService::Start() {
  logger_.Information("Starting relay server...");
  loop_host_.Start();
}

void RelayServerBackgroundService::Stop() {
  logger_.Information("Stopping relay server...");
  loop_host_.StopAsync();
  logger_.Information("Stopped relay server...");
}

}  // namespace halvern::relay::server
