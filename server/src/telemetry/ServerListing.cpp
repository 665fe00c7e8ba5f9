/*
 * Decides whether the server may appear in the public list and builds the listing it reports.
 * AreMet checks the options one by one and logs the first problem it meets.
 * ConfiguredServerListing runs that check once, in its constructor, and keeps either a finished
 * listing or none. Current then hands out copies of it, with the icon hash filled in when there is
 * one.
 */
#include "halvern/server/telemetry/ServerListing.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace halvern::relay::server {

namespace model = masterapi::model;

namespace {
// Absent, empty and all-whitespace text count as blank alike; all_of is true for an empty range.
bool IsBlank(const std::optional<std::string>& text) {
  return !text || std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isspace(c); });
}

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}
}  // namespace

std::string ServerGameIdentity::ToString() const {
  return "ServerGameIdentity { Game = " +
         std::string(Game == model::SupportedGame::Brisel   ? "Brisel"
                     : Game == model::SupportedGame::Vantor ? "Vantor"
                                                            : std::to_string(static_cast<int>(Game))) +
         " }";
}

// Recognises loopback by text alone, with no name lookup: "localhost" in any letter case, an IPv4
// literal or an IPv6 literal. Surrounding whitespace is ignored, and an absent or empty host is
// not loopback.
bool ServerListRequirements::IsLoopbackHost(std::optional<std::string_view> host) {
  if (!host) return false;
  const std::string h = Trim(*host);
  if (h.empty()) return false;
  std::string lower = h;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  std::string v6 = h;
  // inet_pton takes no brackets, so "[::1]" is cut to "::1" first.
  if (v6.size() > 2 && v6.front() == '[' && v6.back() == ']') v6 = v6.substr(1, v6.size() - 2);
  in6_addr a6{};
  if (inet_pton(AF_INET6, v6.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

bool ServerListRequirements::AreMet(const ServerListOptions& options, const logging::Logger& logger) {
  // Being disabled is a normal choice, so it logs no warning.
  if (!options.Enabled) return false;
  if (IsBlank(options.Name) || options.MaxPlayers <= 0) {
    logger.Warning("Server list reporting is enabled but misconfigured (Name/MaxPlayers). Not listing.");
    return false;
  }
  // Ports 1 and 65535 pass, 0 and 65536 do not. This test also has to come before the loopback
  // check, which dereferences PublicHost.
  if (IsBlank(options.PublicHost) || !options.PublicPort || *options.PublicPort < 1 ||
      *options.PublicPort > 65535) {
    logger.Warning(
        "Server list reporting is enabled but no public address is configured "
        "(ServerList:PublicHost/PublicPort). Not listing.");
    return false;
  }
  if (IsLoopbackHost(*options.PublicHost)) {
    logger.Warning(
        "Server list reporting is enabled but PublicHost \"{Host}\" is a loopback address other players "
        "cannot reach. The master server rejects such listings, so set ServerList:PublicHost to a public "
        "address or hostname. Not listing.",
        *options.PublicHost);
    return false;
  }
  return true;
}

ConfiguredServerListing::ConfiguredServerListing(const ServerListOptions& options,
                                                 const ServerOptions& server_options,
                                                 const logging::Logger& logger) {
  // AreMet has proved that host and port are present, so the dereferences below rely on it. When
  // it fails, listing_ stays empty and Current returns nullopt.
  if (!ServerListRequirements::AreMet(options, logger)) return;
  model::TelemetryListingDto listing(options.Name, options.MaxPlayers, *options.PublicHost,
                                     *options.PublicPort,
                                     server_options.Password && !server_options.Password->empty());
  listing.SetDescription(options.Description);
  listing.SetCountry(options.Country);
  listing_ = std::move(listing);
  logger.Information("This server is listed publicly as \"{Name}\".", options.Name);
}

std::optional<model::TelemetryListingDto> ConfiguredServerListing::Current(
    const std::optional<std::string>& icon_hash) const {
  if (!listing_) return std::nullopt;
  // The hash goes into a copy, so an icon hash from one call does not linger in the next.
  model::TelemetryListingDto copy = *listing_;
  if (icon_hash) copy.SetIconHash(*icon_hash);
  return copy;
}

}  // namespace halvern::relay::server
