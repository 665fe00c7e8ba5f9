#pragma once
// The option records bound from the configuration, each once, when first
// asked for.
#include <cstdint>
#include <optional>
#include <string>

#include "halvern/server/host/Configuration.hpp"

namespace halvern::relay::server {

// Top-level keys.
struct AppSettings {
  // Where the master server is when the configuration does not say.
  static constexpr std::string_view DefaultMasterServerUrl = "https://master.halvern.net/";

  std::string MasterServerApiKey;
  std::string MasterServerUrl{DefaultMasterServerUrl};

  // The identity service's authority: the master address without trailing "/".
  std::string SsoAuthority() const;

  static AppSettings Bind(const host::Configuration& configuration);
};

// Section "Server".
struct ServerOptions {
  std::int32_t Port = 0;
  std::optional<std::string> Password;
  bool NoDisconnect = false;

  // Fails on a value that does not convert, and on a port that is missing or
  // outside 1 to 65535 (naming the source of the value).
  static ServerOptions Bind(const host::Configuration& configuration);
};

// Section "ServerList".
struct ServerListOptions {
  bool Enabled = false;
  std::string Name;
  std::string Gamemode;
  std::int32_t MaxPlayers = 0;
  std::optional<std::string> PublicHost;
  std::optional<std::int32_t> PublicPort;
  std::optional<std::string> Description;
  std::optional<std::string> Country;

  static ServerListOptions Bind(const host::Configuration& configuration);
};

enum class TelemetryMode : std::int32_t { Basic = 0, Full = 1 };

// Section "Telemetry".
struct SelfHostedTelemetryOptions {
  TelemetryMode Mode = TelemetryMode::Full;
  // The range the master server's heartbeat interval is clamped to, in
  // seconds (Telemetry:MinHeartbeatSeconds, Telemetry:MaxHeartbeatSeconds);
  // a minimum below 1 counts as 1 and a maximum below the minimum as the minimum.
  std::int32_t MinHeartbeatSeconds = 15;
  std::int32_t MaxHeartbeatSeconds = 3600;

  static SelfHostedTelemetryOptions Bind(const host::Configuration& configuration);
};

}  // namespace halvern::relay::server
