#pragma once
// Append-only record of why the process ends: logs/last-exit.txt beside the
// program, one line (and an optional detail block) per event.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/native/Event.hpp"
#include "halvern/server/host/Host.hpp"

namespace halvern::relay::server {

enum class ServerExitReason : std::uint8_t {
  NotRecorded = 0,
  UnhandledException = 1,
  UnobservedTaskException = 2,
  HostFaulted = 3,
  StopRequested = 4,
  Signal = 5,
  HostLoopReturned = 6,
  // A start refused before the server ran: a setting, a folder or save
  // folder in use, a port taken.
  StartRefused = 7,
};

std::string_view ToString(ServerExitReason reason);

class ServerExitDiagnostics {
 public:
  // Subscribes to the process's exit notifications, the lifetime's stopping
  // signal and the termination signals, then writes the start record.
  // `record_path` defaults to logs/last-exit.txt beside the program.
  ServerExitDiagnostics(std::shared_ptr<host::HostApplicationLifetime> lifetime, logging::Logger logger,
                        std::optional<std::filesystem::path> record_path = std::nullopt);
  ~ServerExitDiagnostics();
  ServerExitDiagnostics(const ServerExitDiagnostics&) = delete;
  ServerExitDiagnostics& operator=(const ServerExitDiagnostics&) = delete;

  // Never fails; a write error is logged and the reason still tracked.
  void Record(ServerExitReason reason, std::string_view text,
              std::optional<std::string_view> detail = std::nullopt);
  void RecordHostFaulted(std::exception_ptr error);
  // "start refused: " and the cause, the line the operator gets on stderr.
  void RecordStartRefused(std::string_view cause);
  static std::string_view Describe(ServerExitReason reason);
  void RegisterSignal(int signo);
  void Dispose();

  ServerExitReason LastReason() const noexcept { return last_reason_.load(); }
  const std::filesystem::path& RecordPath() const noexcept { return path_; }

  // The handlers of the process-wide notifications (public for tests).
  void OnSignal(int signo);
  void OnStopRequested();
  void OnUnhandledException(std::exception_ptr error);
  void OnProcessExit(int exit_code);

  // "d.hh:mm:ss.fffffff", days and fraction only when not zero.
  static std::string FormatUptime(std::chrono::nanoseconds uptime);

 private:
  logging::Logger logger_;
  std::shared_ptr<host::HostApplicationLifetime> lifetime_;
  std::vector<EventToken> signal_registrations_;
  std::vector<EventToken> stop_registrations_;
  EventToken exit_token_;
  EventToken unhandled_token_;
  std::filesystem::path path_;
  std::mutex file_mutex_;
  std::atomic<ServerExitReason> last_reason_{ServerExitReason::NotRecorded};
  std::chrono::system_clock::time_point start_time_;
  std::vector<int> watched_signals_;
};

}  // namespace halvern::relay::server
