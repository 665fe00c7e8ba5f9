#pragma once
// Uploads the server icon when the master server asks for it, on a thread of
// its own, at most one upload at a time. A failed upload sets the earliest
// next attempt 5 minutes on (a request before then is ignored); it is never
// retried by itself. Request() is called from the reporter's thread and
// returns at once; Stop() aborts an upload in flight and joins its thread
// (the host's thread, after the reporter's loop has ended).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "halvern/logging/Log.hpp"
#include "halvern/masterapi/ServerIconApi.hpp"
#include "halvern/server/telemetry/ReportingClock.hpp"
#include "halvern/server/telemetry/ServerIcon.hpp"

namespace halvern::relay::server {

class ServerIconUploader {
 public:
  static constexpr std::int64_t kRetryDelayMs = 300'000;

  ServerIconUploader(std::shared_ptr<masterapi::api::IServerIconApi> api, IReportingClock& clock,
                     logging::Logger logger);
  ~ServerIconUploader();

  void Request(const ServerIcon::Loaded& icon);
  // Whether the master server took it; logs a failure (with the 5-minute wait).
  bool Upload(const ServerIcon::Loaded& icon, std::stop_token stop);
  void Stop();
  bool IsBusy() const noexcept { return busy_.load(); }

 private:
  std::shared_ptr<masterapi::api::IServerIconApi> api_;
  IReportingClock& clock_;
  logging::Logger logger_;
  std::atomic<std::int64_t> next_attempt_ms_{0};
  std::atomic<bool> busy_{false};
  std::mutex thread_mutex_;
  bool stopped_ = false;  // under thread_mutex_
  std::jthread thread_;   // under thread_mutex_
};

}  // namespace halvern::relay::server
