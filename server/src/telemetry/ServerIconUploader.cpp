/*
 * Sends the server icon to the master server on a background thread, one upload at a time, and
 * holds off for kRetryDelayMs after one that fails. Request starts the work, Upload does it and
 * Stop ends it for good. The busy flag and the retry time are atomics read before the mutex, which
 * guards the thread handle and the stopped flag.
 */
#include "halvern/server/telemetry/ServerIconUploader.hpp"

#include "halvern/masterapi/ClientUtils.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::relay::server {

ServerIconUploader::ServerIconUploader(std::shared_ptr<masterapi::api::IServerIconApi> api,
                                       IReportingClock& clock, logging::Logger logger)
    : api_(std::move(api)), clock_(clock), logger_(std::move(logger)) {}

ServerIconUploader::~ServerIconUploader() { Stop(); }

void ServerIconUploader::Request(const ServerIcon::Loaded& icon) {
  if (clock_.NowMs() < next_attempt_ms_.load()) return;
  // Tests and sets in one step, so of two simultaneous calls just one goes on. The stopped_ exit
  // below has to clear the flag again.
  if (busy_.exchange(true)) return;
  std::lock_guard lock(thread_mutex_);
  if (stopped_) {
    busy_.store(false);
    return;
  }
  // The previous upload has finished (it cleared the busy flag); reap its thread.
  if (thread_.joinable()) thread_.join();
  // The icon is captured by value because the caller's reference may end before the upload does.
  thread_ = std::jthread([this, icon](std::stop_token stop) {
    if (!Upload(icon, stop)) next_attempt_ms_.store(clock_.NowMs() + kRetryDelayMs);
    busy_.store(false);
  });
}

bool ServerIconUploader::Upload(const ServerIcon::Loaded& icon, std::stop_token stop) {
  constexpr int kMinutes = static_cast<int>(kRetryDelayMs / 60'000);
  try {
    const auto answer = api_->UploadServerIcon(*icon.Data, icon.Info.ContentType(), stop);
    if (answer.IsSuccessStatusCode()) {
      logger_.Information("Uploaded the server icon to the master server.");
      return true;
    }
    logger_.Warning(
        "The master server did not take the server icon (HTTP {StatusCode}): {Reason}. Retrying in {Minutes} "
        "minutes.",
        answer.StatusCode, masterapi::client::EscapeForLog(answer.RawContent, 300), kMinutes);
    return false;
  } catch (const OperationCanceledException&) {
    // A cancelled upload logs nothing, but the false still sets the retry time.
    return false;
  } catch (const std::exception& e) {
    logger_.Warning("Could not upload the server icon ({Reason}). Retrying in {Minutes} minutes.",
                    masterapi::client::EscapeForLog(e.what(), 300), kMinutes);
    return false;
  }
}

void ServerIconUploader::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(thread_mutex_);
    stopped_ = true;
    // Moved out under the lock and joined after it, so a Request is not held up by the wait. A
    // second Stop finds an empty handle.
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

}  // namespace halvern::relay::server
