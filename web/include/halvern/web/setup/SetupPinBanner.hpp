#pragma once
// The first-run check at web start: with no administrator in the database, a
// new SetupPinStore whose PIN is written to the console as a banner, and a
// Warning in the log that says so without the PIN (the PIN never reaches the
// log file or the admin terminal's ring). Runs once, before requests.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "halvern/logging/Log.hpp"
#include "halvern/web/setup/SetupPinStore.hpp"

namespace halvern::relay::web {

struct SetupPinOptions {
  std::uint16_t port = 0;  // shown in the banner's address
  std::int32_t failure_limit = SetupPinStore::kDefaultFailureLimit;
  std::FILE* console = stdout;  // the banner's only destination
  bool panel = true;            // an admin panel is served from wwwroot/
};

// The banner text for a PIN and port (lines of 62 "=" around the PIN and
// where to enter it: the panel when one is served, else the API's route).
std::string SetupPinBannerText(std::string_view pin, std::uint16_t port, bool panel = true);

// Opens its own connection, asks whether an administrator exists, and when
// none does creates the store and shows its PIN; null when one exists.
// Database errors propagate.
std::shared_ptr<SetupPinStore> CreateSetupPinIfNeeded(const std::string& connection_string,
                                                      const SetupPinOptions& options,
                                                      const logging::Logger& logger);

}  // namespace halvern::relay::web
