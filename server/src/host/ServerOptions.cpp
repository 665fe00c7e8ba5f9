#include "halvern/server/host/ServerOptions.hpp"

namespace halvern::relay::server {

using host::binder::GetBool;
using host::binder::GetInt32;
using host::binder::GetString;

std::string AppSettings::SsoAuthority() const {
  auto end = MasterServerUrl.find_last_not_of('/');
  return end == std::string::npos ? std::string() : MasterServerUrl.substr(0, end + 1);
}

AppSettings AppSettings::Bind(const host::Configuration& configuration) {
  auto root = configuration.GetSection("");
  AppSettings settings;
  if (auto key = GetString(root, "MasterServerApiKey")) settings.MasterServerApiKey = *key;
  if (auto url = GetString(root, "MasterServerUrl")) settings.MasterServerUrl = *url;
  return settings;
}

ServerOptions ServerOptions::Bind(const host::Configuration& configuration) {
  auto section = configuration.GetSection("Server");
  ServerOptions options;
  options.Port = GetInt32(section, "Port").value_or(0);
  options.Password = GetString(section, "Password");
  options.NoDisconnect = GetBool(section, "NoDisconnect").value_or(false);
  if (options.Port == 0) throw InvalidOperationException("config.json \"Server:Port\" is missing or invalid");
  return options;
}

ServerListOptions ServerListOptions::Bind(const host::Configuration& configuration) {
  auto section = configuration.GetSection("ServerList");
  ServerListOptions options;
  options.Enabled = GetBool(section, "Enabled").value_or(false);
  options.Name = GetString(section, "Name").value_or("");
  options.Gamemode = GetString(section, "Gamemode").value_or("");
  options.MaxPlayers = GetInt32(section, "MaxPlayers").value_or(0);
  options.PublicHost = GetString(section, "PublicHost");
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
  if (mode) options.Mode = static_cast<TelemetryMode>(*mode);
  return options;
}

}  // namespace halvern::relay::server
