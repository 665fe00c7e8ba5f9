#include "halvern/masterapi/TelemetryAnswer.hpp"

#include "halvern/masterapi/ClientUtils.hpp"

namespace halvern::relay::server::masterapi::api {

bool IsResendStatus(int status) noexcept { return status == 408 || status == 429 || status >= 500; }

TelemetryAnswer JudgeUploadAnswer(const UploadTelemetryEventsApiResponse& answer) {
  TelemetryAnswer judged;
  judged.status = answer.StatusCode;
  model::BannedHeartbeatResponse ban;
  if (answer.TryForbidden(ban) && ban.Banned) {
    judged.verdict = UploadVerdict::Banned;
    judged.ban = std::move(ban);
    return judged;
  }
  if (IsResendStatus(answer.StatusCode)) {
    judged.verdict = UploadVerdict::Resend;
    return judged;
  }
  if (answer.IsSuccessStatusCode) {
    judged.verdict = UploadVerdict::Accepted;
    model::UploadTelemetryEventsResponse ok;
    if (answer.TryOk(ok)) judged.ok = std::move(ok);
    return judged;
  }
  judged.verdict = UploadVerdict::Dropped;
  judged.reason_for_log = client::EscapeForLog(answer.RawContent, 500);
  return judged;
}

}  // namespace halvern::relay::server::masterapi::api
