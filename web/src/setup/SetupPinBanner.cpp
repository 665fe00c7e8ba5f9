#include "halvern/web/setup/SetupPinBanner.hpp"

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/SqliteConnection.hpp"
#include "halvern/web/data/UnitOfWork.hpp"

namespace halvern::relay::web {

std::string SetupPinBannerText(std::string_view pin, std::uint16_t port, bool panel) {
  const std::string rule(62, '=');
  const std::string address = "http://localhost:" + std::to_string(port);
  std::string text = "\n" + rule + "\n";
  text += "  No admin account yet. Admin setup PIN: " + std::string(pin) + "\n";
  if (panel) {
    text += "  Open " + address + " on this machine and enter the PIN.\n";
  } else {
    text += "  This server serves the HTTP API only: no admin panel in wwwroot/\n";
    text += "  beside the program. Send the PIN to POST " + address + "/api/setup/verify-pin,\n";
    text += "  then sign in at " + address + "/api/auth/login (see the README).\n";
  }
  text += rule + "\n";
  return text;
}

std::shared_ptr<SetupPinStore> CreateSetupPinIfNeeded(const std::string& connection_string,
                                                      const SetupPinOptions& options,
                                                      const logging::Logger& logger) {
  bool has_admin = false;
  {
    SqliteConnection connection(connection_string);
    UnitOfWork unit_of_work(connection);
    has_admin = PermissionRepository(unit_of_work).HasAnyAdmin();
  }
  if (has_admin) return nullptr;
  auto store = std::make_shared<SetupPinStore>(options.failure_limit);
  // Straight to the console: the logging pipeline also feeds the log file and
  // the admin terminal, which must never see the PIN.
  if (options.console) {
    logging::FlushLogging();  // lines logged before the banner stay above it on the console
    const auto banner = SetupPinBannerText(store->Pin(), options.port, options.panel);
    std::fwrite(banner.data(), 1, banner.size(), options.console);
    std::fflush(options.console);
  }
  logger.Warning("No admin account exists yet; a setup PIN has been shown on the server console");
  return store;
}

}  // namespace halvern::relay::web
