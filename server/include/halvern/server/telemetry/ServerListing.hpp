#pragma once
// The public server-list entry: whether the ServerList settings allow a
// listing (decided once, at start, with one Warning naming what is missing)
// and the listing record every heartbeat carries. Immutable after
// construction; any thread. ServerGameIdentity names the game this server
// serves in the master API's terms (the game module registers it).
#include <optional>
#include <string>
#include <string_view>

#include "halvern/logging/Log.hpp"
#include "halvern/masterapi/MasterApiRecords.hpp"
#include "halvern/server/host/ServerOptions.hpp"

namespace halvern::relay::server {

struct ServerGameIdentity {
  masterapi::model::SupportedGame Game = masterapi::model::SupportedGame::Vantor;
  // "ServerGameIdentity { Game = Vantor }"
  std::string ToString() const;
  friend bool operator==(const ServerGameIdentity&, const ServerGameIdentity&) = default;
};

struct ServerListRequirements {
  // False when listing is off (silently) or a setting is missing or unusable
  // (one Warning saying which).
  static bool AreMet(const ServerListOptions& options, const logging::Logger& logger);
  // "localhost" in any case, or an IPv4 / IPv6 literal in 127.0.0.0/8 or ::1,
  // after trimming; host names are never resolved.
  static bool IsLoopbackHost(std::optional<std::string_view> host);
};

class ConfiguredServerListing {
 public:
  ConfiguredServerListing(const ServerListOptions& options, const ServerOptions& server_options,
                          const logging::Logger& logger);

  // None when the server is not listed; otherwise a copy of the listing,
  // with iconHash set only when a hash is given.
  std::optional<masterapi::model::TelemetryListingDto> Current(
      const std::optional<std::string>& icon_hash) const;
  bool IsListed() const noexcept { return listing_.has_value(); }

 private:
  std::optional<masterapi::model::TelemetryListingDto> listing_;
};

}  // namespace halvern::relay::server
