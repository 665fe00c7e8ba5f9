#pragma once
// Reports this server to the master server: "server_started" when the loop
// begins, a "heartbeat" (with the listing) every heartbeat interval,
// "player_joined" / "player_left" for every player connection and
// "server_stopped" at stop, in batches of at most 100 from a loop that wakes
// every 2 s. The master's answer may change the interval (clamped to the
// configured range), ask for the icon, or ban the server, which ends all
// reporting. A resend answer (408, 429, 5xx) puts the batch back; its
// Retry-After, when given, holds sending until then (the passes go on). A
// loop that fails is logged at Warning and started again after a back-off
// on the reporting clock.
//
// Threads: the player handlers run on the transport's threads under the
// network-state lock and only build and enqueue; the loop runs on the
// reporter's own thread; Start and Stop on the host's thread. The interval,
// the connection-lost flag and the resend hold are touched only by the
// sending path, which runs one batch at a time (the loop's thread, then, after
// it is joined, the stop sequence).
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/masterapi/ServerIdentity.hpp"
#include "halvern/masterapi/TelemetryApi.hpp"
#include "halvern/native/Event.hpp"
#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/server/loop/IHostedService.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/telemetry/ReportingClock.hpp"
#include "halvern/server/telemetry/ServerBanHandler.hpp"
#include "halvern/server/telemetry/ServerIcon.hpp"
#include "halvern/server/telemetry/ServerIconUploader.hpp"
#include "halvern/server/telemetry/ServerInfoHolder.hpp"
#include "halvern/server/telemetry/ServerListing.hpp"
#include "halvern/server/telemetry/TelemetryEventQueue.hpp"

namespace halvern::relay::server {

struct MasterServerReporterSettings {
  std::filesystem::path mods_folder;  // "mods" beside the program
  std::string version;                // FormatVersion's text
  std::int64_t pass_period_ms = 2'000;
  std::int64_t stop_budget_ms = 5'000;
  std::int32_t initial_heartbeat_seconds = 60;
  std::int32_t min_heartbeat_seconds = 15;
  std::int32_t max_heartbeat_seconds = 3'600;
  // The longest Retry-After that is honoured; a longer one holds this long.
  std::int64_t max_retry_after_ms = 3'600'000;
  std::size_t batch_size = 100;
  // A loop that fails while running starts again after this, doubled for
  // each failure up to the most; a loop that ran that long before failing
  // starts again after the first delay.
  std::int64_t restart_delay_ms = 2'000;
  std::int64_t max_restart_delay_ms = 300'000;
};

// The product version without build metadata (the part before "+"); when that
// is missing or blank, major.minor.build of the numeric version; else "".
std::string FormatVersion(const std::optional<std::string>& informational,
                          const std::optional<std::vector<int>>& numeric);

// Retry-After as delta-seconds or an HTTP date, in milliseconds from `now_utc`
// (never negative); none when absent or unreadable.
std::optional<std::int64_t> ParseRetryAfter(std::string_view value, const json::DateTimeOffset& now_utc);

class MasterServerReporter final : public host::IHostedService {
 public:
  struct Services {
    RelayServer* relay = nullptr;
    PeerManager* peers = nullptr;
    TelemetryEventQueue* queue = nullptr;
    masterapi::api::ITelemetryApi* api = nullptr;
    const masterapi::client::ServerIdentity* identity = nullptr;
    const ServerListOptions* listing_options = nullptr;
    // The platform's "mode" and "region" labels, before the listing's values.
    const IServerInfoHolder* info = nullptr;
    const ConfiguredServerListing* listing = nullptr;
    ServerIcon* icon = nullptr;
    ServerIconUploader* uploader = nullptr;
    TelemetryMode mode = TelemetryMode::Full;
    ServerGameIdentity game;
    const ServerBanState* ban_state = nullptr;
    ServerBanHandler* ban_handler = nullptr;
    IReportingClock* clock = nullptr;
  };

  MasterServerReporter(Services services, MasterServerReporterSettings settings, logging::Logger logger);
  ~MasterServerReporter() override;

  void Start() override;
  void Stop() override;

  std::int32_t HeartbeatIntervalSeconds() const noexcept { return interval_s_.load(); }

  // The handlers of the network server's player events (public for tests).
  void OnPlayerConnected(NetworkThreadContext& context, PlayerId player, const Guid& user);
  void OnPlayerDisconnected(NetworkThreadContext& context, PlayerId player, const Guid& user,
                            transport::DisconnectReason reason);

  masterapi::model::ServerTelemetryEventDto Build(std::string_view name, std::int32_t players) const;

 private:
  // The loop, started again after each failure; ends at stop or a ban.
  void Supervise(std::stop_token stop);
  void Run(std::stop_token stop);
  void SendPending(std::stop_token stop);
  bool SendBatch(std::vector<masterapi::model::ServerTelemetryEventDto> batch, std::stop_token stop);
  void ApplyHeartbeatInterval(std::int32_t seconds);
  void LogSendFailure(const std::string& reason);
  void HoldResends(const masterapi::api::UploadTelemetryEventsApiResponse& answer);
  std::int32_t PeerPlayers() const;
  std::vector<std::string> ModList() const;
  bool Banned() const noexcept { return s_.ban_state->IsBanned(); }

  Services s_;
  MasterServerReporterSettings settings_;
  logging::Logger logger_;
  std::atomic<std::int32_t> interval_s_;
  bool subscribed_ = false;
  std::atomic<bool> started_queued_{false};
  bool connection_lost_reported_ = false;
  std::int64_t resend_not_before_ms_ = 0;
  EventToken connected_token_{};
  EventToken disconnected_token_{};
  std::jthread loop_;
};

}  // namespace halvern::relay::server
