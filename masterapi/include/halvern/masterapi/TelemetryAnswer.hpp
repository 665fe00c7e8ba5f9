#pragma once
// How the reporter judges an upload's answer, in this order: a 403 whose body
// says banned; the statuses that send the batch again (408, 429, 500 and up);
// a success status (its 200 body, when it reads, carries the next heartbeat
// interval and the icon request); every other status drops the batch. A call
// that failed (time-out, unreachable, stop) sends the batch again.
// Pure functions, any thread.
#include <optional>
#include <string>

#include "halvern/masterapi/TelemetryApi.hpp"

namespace halvern::relay::server::masterapi::api {

enum class UploadVerdict { Banned, Resend, Accepted, Dropped };

struct TelemetryAnswer {
  UploadVerdict verdict = UploadVerdict::Dropped;
  int status = 0;
  std::optional<model::UploadTelemetryEventsResponse> ok;  // Accepted, when the body read
  std::optional<model::BannedHeartbeatResponse> ban;       // Banned
  // Dropped: the body cut to 500 characters (then "..."), escaped for a log line.
  std::string reason_for_log;
};

bool IsResendStatus(int status) noexcept;
TelemetryAnswer JudgeUploadAnswer(const UploadTelemetryEventsApiResponse& answer);

}  // namespace halvern::relay::server::masterapi::api
