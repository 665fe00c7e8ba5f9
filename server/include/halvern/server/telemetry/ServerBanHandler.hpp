#pragma once
// Records, logs and enforces the master server's ban of this server: the ban
// state first (so the validator, the web and the reporter refuse from then
// on), then the banner at Error, then every connected player is kicked with
// ServerBanned. Runs on the reporter's thread, holding no network lock.
#include <functional>
#include <optional>
#include <string>

#include "halvern/logging/Log.hpp"
#include "halvern/server/telemetry/ServerBanState.hpp"

namespace halvern::relay::server {

class ServerBanHandler {
 public:
  // `kick_all` kicks every connected player with ServerBanned.
  ServerBanHandler(ServerBanState& state, std::function<void()> kick_all, logging::Logger logger);

  void Apply(std::optional<std::string> appeal_url, std::optional<std::string> reason);

  // The banner's text after its leading line break: the lines of "=", the
  // notice, "  Reason: ..." and "  Appeal the ban at ..." when each is present
  // and not blank.
  static std::string BannerTemplate(bool with_reason, bool with_appeal);

 private:
  ServerBanState& state_;
  std::function<void()> kick_all_;
  logging::Logger logger_;
};

}  // namespace halvern::relay::server
