/*
 * Turns the configuration into typed option objects and lists the keys and integer limits that go
 * with them. Each Bind reads one section through the shared binder helpers and fills gaps with
 * defaults or leaves values unset; only the server port throws from this code when it is missing
 * or out of range. The key list and the integer settings are built once, and the second takes its
 * World entries from the first. A new option therefore needs its Bind line and its key here, and a
 * number outside World also needs an entry in the integer settings.
 */
#include "halvern/server/host/ServerOptions.hpp"

#include <algorithm>

#include "halvern/server/host/ProgramComposition.hpp"

namespace halvern::relay::server {

using host::binder::GetBool;
using host::binder::GetInt32;
using host::binder::GetString;

// Drops all trailing slashes, so a path can be appended with exactly one: "host/auth//" becomes
// "host/auth". A URL that is empty or made only of slashes gives an empty string.
std::string AppSettings::SsoAuthority() const {
  auto end = MasterServerUrl.find_last_not_of('/');
  return end == std::string::npos ? std::string() : MasterServerUrl.substr(0, end + 1);
}

// Both keys sit at the top level, hence the empty section name. An absent key leaves the member as
// it was initialised.
AppSettings AppSettings::Bind(const host::Configuration& configuration) {
  auto root = configuration.GetSection("");
  AppSettings settings;
  if (auto key = GetString(root, "MasterServerApiKey")) settings.MasterServerApiKey = *key;
  if (auto url = GetString(root, "MasterServerUrl")) settings.MasterServerUrl = *url;
  return settings;
}

namespace {
// A UDP port, 1 to 65535. A refused value is named with where it comes from,
// so an empty variable is not blamed on config.json.
std::int32_t BindPort(const host::ConfigurationSection& section) {
  // Separates a port that is absent from one that is present but unusable. No Port stops here; a
  // Port of 70000 gets past, fails the range test below and is reported as 70000 together with the
  // place it was set.
  if (!section.Get("Port"))
    throw InvalidOperationException("config.json \"Server:Port\" is missing or invalid");
  auto port = GetInt32(section, "Port");
  if (port && *port >= 1 && *port <= 65535) return *port;
  // No number here means that the key exists but gave no integer, which the message reports as
  // empty.
  std::string value = port ? std::to_string(*port) : "empty";
  throw InvalidOperationException("\"Server:Port\" is " + value + " in " +
                                  section.OriginOf("Port").value_or("the configuration") +
                                  "; the port must be 1 to 65535");
}
}  // namespace

ServerOptions ServerOptions::Bind(const host::Configuration& configuration) {
  auto section = configuration.GetSection("Server");
  ServerOptions options;
  options.Port = BindPort(section);
  // An absent password stays unset instead of turning into an empty string.
  options.Password = GetString(section, "Password");
  options.NoDisconnect = GetBool(section, "NoDisconnect").value_or(false);
  return options;
}

ServerListOptions ServerListOptions::Bind(const host::Configuration& configuration) {
  auto section = configuration.GetSection("ServerList");
  ServerListOptions options;
  // Listing is off unless it is switched on in the configuration.
  options.Enabled = GetBool(section, "Enabled").value_or(false);
  options.Name = GetString(section, "Name").value_or("");
  options.Gamemode = GetString(section, "Gamemode").value_or("");
  options.MaxPlayers = GetInt32(section, "MaxPlayers").value_or(0);
  // From here on absent values stay unset, unlike Name and Gamemode, which become empty strings,
  // and MaxPlayers, which becomes 0.
  options.PublicHost = GetString(section, "PublicHost");
  // Taken over without a range test; the limits of 1 to 65535 for this port are in
  // RelayIntegerSettings.
  options.PublicPort = GetInt32(section, "PublicPort");
  options.Description = GetString(section, "Description");
  options.Country = GetString(section, "Country");
  return options;
}

SelfHostedTelemetryOptions SelfHostedTelemetryOptions::Bind(const host::Configuration& configuration) {
  auto section = configuration.GetSection("Telemetry");
  SelfHostedTelemetryOptions options;
  auto mode = host::binder::GetEnum(section, "Mode", "TelemetryMode",
                                    {{"Basic", static_cast<std::int64_t>(TelemetryMode::Basic)},
                                     {"Full", static_cast<std::int64_t>(TelemetryMode::Full)}});
  // Without a configured mode the default set in the options type stays in force.
  if (mode) options.Mode = static_cast<TelemetryMode>(*mode);
  // Never below 1, so a configured 0 or -5 becomes 1. An absent value gives 15.
  options.MinHeartbeatSeconds = std::max(1, GetInt32(section, "MinHeartbeatSeconds").value_or(15));
  // Lifted to the minimum when it is smaller, so the range cannot turn upside down: a minimum of
  // 7200 with no maximum set gives 7200 for both, not 3600.
  options.MaxHeartbeatSeconds =
      std::max(options.MinHeartbeatSeconds, GetInt32(section, "MaxHeartbeatSeconds").value_or(3600));
  return options;
}

// Built on the first call and returned by reference afterwards, so callers share one list that
// lives until the program ends. RelayIntegerSettings selects from it by prefix, so renaming a
// World key here changes that list as well.
const std::vector<std::string>& RelayConfigurationKeys() {
  // What the binders above read.
  static const std::vector<std::string> keys{"Server:Port",
                                             "Server:Password",
                                             "Server:NoDisconnect",
                                             "ServerList:Enabled",
                                             "ServerList:Name",
                                             "ServerList:Gamemode",
                                             "ServerList:MaxPlayers",
                                             "ServerList:PublicHost",
                                             "ServerList:PublicPort",
                                             "ServerList:Description",
                                             "ServerList:Country",
                                             "Telemetry:Mode",
                                             "Telemetry:MinHeartbeatSeconds",
                                             "Telemetry:MaxHeartbeatSeconds",
                                             "MasterServerUrl",
                                             "MasterServerApiKey",
                                             "World:MaxActiveCellsPerMessage",
                                             "World:AreaAndCellRequestsPerSecond",
                                             "World:MaxQueuedEventsPerPlayer",
                                             "World:MaxAreasPerPlayer",
                                             "World:MaxCellsPerPlayer",
                                             "World:MaxScopesPerPlayer",
                                             "World:ScopesPerSecond",
                                             "World:MaxEntitiesPerPlayer",
                                             "World:EntityCreationsPerSecond",
                                             "World:CellsPerUpdate",
                                             "World:ScopeChangesPerUpdate",
                                             "World:ScopeChangesPerUpdateForAll",
                                             "World:CellsPerUpdateForAll",
                                             "World:EntityCreationsPerUpdate",
                                             "World:OrphanDeletionsPerUpdate"};
  return keys;
}

const std::vector<host::IntegerSetting>& RelayIntegerSettings() {
  // A count below 0 means nothing; the World limits and the heartbeat range
  // read a 0 as 1 (PlayerShareOptions::Bind, SelfHostedTelemetryOptions::Bind).
  static const std::vector<host::IntegerSetting> settings = [] {
    // Each entry gives the key and its lowest value, then the highest, where nullopt leaves the
    // top open. PublicPort starts at 1 because 0 is no usable port to announce.
    std::vector<host::IntegerSetting> s{{"ServerList:MaxPlayers", 0},
                                        {"ServerList:PublicPort", 1, 65535},
                                        {"Telemetry:MinHeartbeatSeconds", 0, std::nullopt, 1},
                                        {"Telemetry:MaxHeartbeatSeconds", 0, std::nullopt, 1}};
    // Every World key is treated as an integer from 0 up. A World setting of another type would
    // need to be left out of this prefix match.
    for (const auto& key : RelayConfigurationKeys())
      if (key.starts_with("World:")) s.push_back({key, 0, std::nullopt, 1});
    return s;
  }();
  return settings;
}

}  // namespace halvern::relay::server
