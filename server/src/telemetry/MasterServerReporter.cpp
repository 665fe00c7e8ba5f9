/*
 * Queues telemetry events and sends them in batches to the master server from a background loop.
 * Start subscribes to the relay's player events and starts Supervise, which runs Run and restarts
 * it after failures. Run adds heartbeats and calls SendPending, while the player handlers only
 * enqueue, so they do not wait on the network. Each answer steers what follows: a new heartbeat
 * interval, an icon upload, a hold on sending, or a ban that ends reporting. Stop joins the loop
 * before it sends the last events itself.
 */
#include "halvern/server/telemetry/MasterServerReporter.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "halvern/api/ModPackageLocator.hpp"
#include "halvern/masterapi/ClientUtils.hpp"
#include "halvern/masterapi/TelemetryAnswer.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::relay::server {

namespace model = masterapi::model;
namespace mapi = masterapi::api;
using Event = model::ServerTelemetryEventDto;

namespace {
bool IsBlank(const std::optional<std::string>& text) {
  return !text || std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isspace(c); });
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The user's guid in full telemetry, null otherwise.
void SetUserGuid(Event& e, TelemetryMode mode, const Guid& user) {
  if (mode == TelemetryMode::Full)
    e.SetUserGuid(user.ToString('D'));
  else
    e.SetUserGuid(std::nullopt);
}

}  // namespace

// The informational text wins, cut at the first '+': "1.4.2+abc" gives "1.4.2". If nothing but
// blanks is left, as with "+abc", up to three numeric parts are joined, so {1, 4, 2, 7} also gives
// "1.4.2". With neither source the result is empty.
std::string FormatVersion(const std::optional<std::string>& informational,
                          const std::optional<std::vector<int>>& numeric) {
  if (informational) {
    std::string text = informational->substr(0, informational->find('+'));
    if (!IsBlank(text)) return text;
  }
  if (numeric && !numeric->empty()) {
    std::string text;
    for (std::size_t i = 0; i < std::min<std::size_t>(3, numeric->size()); ++i) {
      if (i) text += ".";
      text += std::to_string((*numeric)[i]);
    }
    return text;
  }
  return "";
}

// Returns the wait in milliseconds, from either form of the header: "120" gives 120000, and a date
// gives the time left from now_utc, or 0 if it has passed. Text that is neither, such as "-5",
// gives no value.
std::optional<std::int64_t> ParseRetryAfter(std::string_view value, const json::DateTimeOffset& now_utc) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Too long to hold: as long as can be.
    if (ec == std::errc::result_out_of_range) return INT64_MAX / 2;
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    // The bound is checked before multiplying, so the change from seconds to milliseconds cannot
    // overflow.
    return seconds > INT64_MAX / 2000 ? INT64_MAX / 2 : seconds * 1000;
  }
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  const std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after the date makes the whole value invalid.
  if (!end || *end != '\0') return std::nullopt;
  const std::int64_t at_unix_ms = static_cast<std::int64_t>(timegm(&tm)) * 1000;
  // Ticks are 100 ns long, so 10,000 of them make one millisecond.
  const std::int64_t now_unix_ms = (now_utc.utc_ticks - json::kUnixEpochTicks) / 10'000;
  return std::max<std::int64_t>(0, at_unix_ms - now_unix_ms);
}

MasterServerReporter::MasterServerReporter(Services services, MasterServerReporterSettings settings,
                                           logging::Logger logger)
    : s_(std::move(services)),
      settings_(std::move(settings)),
      logger_(std::move(logger)),
      interval_s_(settings_.initial_heartbeat_seconds) {}

MasterServerReporter::~MasterServerReporter() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

std::int32_t MasterServerReporter::PeerPlayers() const { return s_.peers->ConnectedCount(); }

Event MasterServerReporter::Build(std::string_view name, std::int32_t players) const {
  Event e(std::string(name), s_.clock->UtcNow(), s_.game.Game, s_.identity->Id().ToString('D'), players);
  // A hosting platform's labels win; without them the listing's game mode
  // and no region.
  std::optional<std::string> mode = s_.info ? s_.info->Label("mode") : std::nullopt;
  // A missing "mode" label falls back to the listing even when s_.info is there. With no listing
  // options either, the mode is an empty string, while a missing region stays null.
  if (!mode) mode = s_.listing_options ? s_.listing_options->Gamemode : std::string();
  e.SetGamemode(std::move(mode));
  e.SetRegion(s_.info ? s_.info->Label("region") : std::nullopt);
  e.SetVarVersion(settings_.version);
  return e;
}

// Lists each package as "id@version", with an empty part where the manifest has none. A failure to
// read the folder is only logged, so it does not keep "server_started" from being sent.
std::vector<std::string> MasterServerReporter::ModList() const {
  std::vector<std::string> mods;
  if (settings_.mods_folder.empty()) return mods;
  try {
    const api::loader::ModPackageLocator locator{logging::Logger()};
    for (const auto& package : locator.Locate(settings_.mods_folder))
      mods.push_back(package.Manifest.UniqueId.value_or("") + "@" + package.Manifest.Version.value_or(""));
  } catch (const std::exception& e) {
    logger_.Debug(e, "The mods folder could not be read for telemetry.");
  }
  return mods;
}

// Calling this again before Stop does nothing, which keeps the handlers from being added twice.
void MasterServerReporter::Start() {
  if (subscribed_) return;
  connected_token_ =
      s_.relay->OnPlayerConnected.Add([this](NetworkThreadContext& context, PlayerId player,
                                             const Guid& user) { OnPlayerConnected(context, player, user); });
  disconnected_token_ = s_.relay->OnPlayerDisconnected.Add(
      [this](NetworkThreadContext& context, PlayerId player, const Guid& user,
             transport::DisconnectReason reason) { OnPlayerDisconnected(context, player, user, reason); });
  subscribed_ = true;
  loop_ = std::jthread([this](std::stop_token stop) { Supervise(stop); });
}

// Leaves for good when Run returns, is cancelled, or fails after a stop request or a ban. Other
// failures wait and try again with a doubling delay: a 5 s start and a 60 s limit give 5, 10, 20,
// 40, 60, 60.
void MasterServerReporter::Supervise(std::stop_token stop) {
  std::int64_t delay = settings_.restart_delay_ms;
  for (;;) {
    const std::int64_t began = s_.clock->NowMs();
    std::string reason;
    try {
      Run(stop);
      return;
    } catch (const OperationCanceledException&) {
      return;
    } catch (const std::exception& e) {
      reason = masterapi::client::EscapeForLog(e.what(), 500);
    } catch (...) {
      reason = "an unknown failure";
    }
    if (stop.stop_requested() || Banned()) return;
    // A loop that ran a while failed anew: the short delay again.
    if (s_.clock->NowMs() - began >= settings_.max_restart_delay_ms) delay = settings_.restart_delay_ms;
    logger_.Warning("The master-server reporting loop failed ({Reason}); it starts again in {Seconds} s.",
                    reason, delay / 1000);
    // A false result means stop was requested during the wait.
    if (!s_.clock->WaitUntil(s_.clock->NowMs() + delay, stop)) return;
    delay = std::min(delay * 2, settings_.max_restart_delay_ms);
  }
}

void MasterServerReporter::OnPlayerConnected(NetworkThreadContext& context, PlayerId, const Guid& user) {
  if (Banned()) return;
  Event e = Build("player_joined", static_cast<std::int32_t>(context.ConnectedPlayers.size()));
  SetUserGuid(e, s_.mode, user);
  e.SetReason(std::nullopt);
  s_.queue->Enqueue(std::move(e));
}

void MasterServerReporter::OnPlayerDisconnected(NetworkThreadContext& context, PlayerId, const Guid& user,
                                                transport::DisconnectReason reason) {
  if (Banned()) return;
  Event e = Build("player_left", static_cast<std::int32_t>(context.ConnectedPlayers.size()));
  SetUserGuid(e, s_.mode, user);
  const std::string_view name = transport::ToString(reason);
  // A reason without a name is sent as its number, so different unnamed reasons can still be told
  // apart.
  e.SetReason(name == "Unknown" ? std::to_string(static_cast<std::int32_t>(reason)) : std::string(name));
  s_.queue->Enqueue(std::move(e));
}

void MasterServerReporter::Run(std::stop_token stop) {
  // The allocation this system registers is complete from the start. Once,
  // not again when the loop starts again.
  if (!started_queued_.load()) {
    Event started = Build("server_started", PeerPlayers());
    started.SetMods(ModList());
    s_.queue->Enqueue(std::move(started));
    // Set only after the event is in the queue: if building it throws, the restarted loop tries
    // again.
    started_queued_.store(true);
  }

  const std::int64_t t0 = s_.clock->NowMs();
  // Zero makes the first pass send a heartbeat at once.
  std::int64_t heartbeat_due = 0;  // since t0
  std::int64_t next_tick = t0 + settings_.pass_period_ms;
  while (!Banned()) {
    const std::int64_t now = s_.clock->NowMs();
    if (now - t0 >= heartbeat_due) {
      Event heartbeat = Build("heartbeat", PeerPlayers());
      std::optional<std::string> hash;
      // The hash is passed on only for an enabled listing with a usable icon; otherwise the
      // listing gets none.
      if (s_.listing_options && s_.listing_options->Enabled && s_.icon)
        if (auto icon = s_.icon->Current()) hash = icon->Hash;
      heartbeat.SetListing(s_.listing->Current(hash));
      s_.queue->Enqueue(std::move(heartbeat));
      // Whole intervals: a loop that fell behind catches up one heartbeat a pass.
      heartbeat_due += std::int64_t{interval_s_.load()} * 1000;
    }
    // During a hold the passes go on and heartbeats still join the queue; only sending waits.
    if (now >= resend_not_before_ms_) SendPending(stop);
    if (stop.stop_requested()) return;
    // A tick missed while sending comes at once, then the rhythm goes on.
    if (next_tick > s_.clock->NowMs() && !s_.clock->WaitUntil(next_tick, stop)) return;
    const std::int64_t after = s_.clock->NowMs();
    while (next_tick <= after) next_tick += settings_.pass_period_ms;
  }
}

// Sends batch after batch until the queue is empty. A false from SendBatch ends the round, so a
// batch just put back is not retried until a later pass.
void MasterServerReporter::SendPending(std::stop_token stop) {
  while (!Banned()) {
    auto batch = s_.queue->TakeBatch(settings_.batch_size);
    if (batch.empty()) return;
    if (!SendBatch(std::move(batch), stop)) return;
  }
}

// Returns true if the next batch may follow. A cancelled, failed or Resend upload puts its events
// back in the queue; a ban or a Dropped verdict does not.
bool MasterServerReporter::SendBatch(std::vector<Event> batch, std::stop_token stop) {
  mapi::UploadTelemetryEventsApiResponse answer;
  try {
    answer = s_.api->UploadTelemetryEvents(model::UploadTelemetryEventsRequest(batch), stop);
  } catch (const OperationCanceledException&) {
    s_.queue->Requeue(std::move(batch));
    return false;
  } catch (const std::exception& e) {
    s_.queue->Requeue(std::move(batch));
    LogSendFailure(masterapi::client::EscapeForLog(e.what(), 500));
    return false;
  }
  const mapi::TelemetryAnswer judged = mapi::JudgeUploadAnswer(answer);
  switch (judged.verdict) {
    case mapi::UploadVerdict::Banned:
      s_.ban_handler->Apply(judged.ban->AppealUrl, judged.ban->Reason());
      return false;
    case mapi::UploadVerdict::Resend:
      s_.queue->Requeue(std::move(batch));
      HoldResends(answer);
      LogSendFailure("HTTP " + std::to_string(judged.status));
      return false;
    case mapi::UploadVerdict::Accepted:
      if (judged.ok) {
        ApplyHeartbeatInterval(judged.ok->NextHeartbeatIn);
        if (judged.ok->IconRequested().value_or(false) && s_.icon && s_.uploader)
          if (auto icon = s_.icon->Current()) s_.uploader->Request(*icon);
      }
      // Once a batch has been accepted, the next failure counts as a new loss and is logged as a
      // warning again.
      connection_lost_reported_ = false;
      return true;
    case mapi::UploadVerdict::Dropped:
      logger_.Debug("The master server rejected {Count} telemetry events with {StatusCode}: {Reason}",
                    static_cast<std::int32_t>(batch.size()), judged.status, judged.reason_for_log);
      return true;
  }
  return true;
}

// Header names are compared without regard to case, and only the first Retry-After counts. The
// wait is capped: "120" under a limit of 60000 ms holds for 60 s. A value that cannot be parsed
// leaves any earlier hold as it was.
void MasterServerReporter::HoldResends(const mapi::UploadTelemetryEventsApiResponse& answer) {
  for (const auto& [name, value] : answer.Headers) {
    if (LowerAscii(name) != "retry-after") continue;
    if (auto wait = ParseRetryAfter(value, s_.clock->UtcNow())) {
      const std::int64_t held = std::min(*wait, settings_.max_retry_after_ms);
      resend_not_before_ms_ = s_.clock->NowMs() + held;
      logger_.Debug("The master server asked to wait {Seconds} s before sending again.", held / 1000);
    }
    return;
  }
}

// Zero and negative values are ignored, others are forced into the configured range. Run has
// already set the next due time when the answer arrives, so the change shows one heartbeat later:
// going from 60 s to 30 s after the first one gives heartbeats at 0, 60 and 90 s.
void MasterServerReporter::ApplyHeartbeatInterval(std::int32_t seconds) {
  if (seconds <= 0) return;
  const std::int32_t clamped =
      std::clamp(seconds, settings_.min_heartbeat_seconds, settings_.max_heartbeat_seconds);
  if (clamped == interval_s_.load()) return;
  logger_.Debug("The master server asked for a heartbeat every {Seconds} s.", seconds);
  interval_s_.store(clamped);
}

// Warns once for each loss; later failures go to the debug log until a batch is accepted.
void MasterServerReporter::LogSendFailure(const std::string& reason) {
  if (!connection_lost_reported_) {
    logger_.Warning("Lost connection to the master server ({Reason}). Retrying.", reason);
    connection_lost_reported_ = true;
  } else {
    logger_.Debug("Telemetry send failed: {Reason}", reason);
  }
}

// The order matters: the handlers come off first so no more player events are queued, then the
// loop is joined, so SendPending below does not run beside it on the same sending state.
void MasterServerReporter::Stop() {
  if (!subscribed_) return;
  s_.relay->OnPlayerConnected.Remove(connected_token_);
  s_.relay->OnPlayerDisconnected.Remove(disconnected_token_);
  subscribed_ = false;
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  // "server_stopped" is sent only if "server_started" was queued before it.
  if (!Banned() && started_queued_.load()) {
    // At most the stop budget for "server_stopped" and what is still queued.
    std::stop_source budget;
    // If the wait runs its full time, the budget token cancels the upload in progress; a stop
    // request ends the wait without that. The thread is declared after budget, so it is joined
    // before the object it refers to is destroyed.
    std::jthread watchdog([this, &budget](std::stop_token own) {
      if (s_.clock->WaitUntil(s_.clock->NowMs() + settings_.stop_budget_ms, own)) budget.request_stop();
    });
    s_.queue->Enqueue(Build("server_stopped", PeerPlayers()));
    if (s_.clock->NowMs() >= resend_not_before_ms_)
      SendPending(budget.get_token());
    else
      logger_.Debug("The master server asked to wait; \"server_stopped\" is not sent.");
    watchdog.request_stop();
  }
  // The uploader stops last because an answer to the final batches can still request an icon
  // upload.
  if (s_.uploader) s_.uploader->Stop();
}

}  // namespace halvern::relay::server
