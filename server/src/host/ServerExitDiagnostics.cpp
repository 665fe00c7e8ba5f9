/*
 * Keeps a file that tells why the server process ended. The constructor hooks process exit,
 * unhandled exceptions, the host's stop and the shutdown signals, then appends a start line. Each
 * hook appends its own line through Record, which also remembers the latest reason. The exit
 * handler reads that reason back for the closing line, with exit code and uptime, and flushes the
 * log. If that handler does not run, the file ends without a closing line.
 */
#include "halvern/server/host/ServerExitDiagnostics.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "halvern/native/Errors.hpp"
#include "halvern/server/logging/RelayLogging.hpp"

namespace halvern::relay::server {

std::string_view ToString(ServerExitReason reason) {
  switch (reason) {
    case ServerExitReason::NotRecorded:
      return "NotRecorded";
    case ServerExitReason::UnhandledException:
      return "UnhandledException";
    case ServerExitReason::UnobservedTaskException:
      return "UnobservedTaskException";
    case ServerExitReason::HostFaulted:
      return "HostFaulted";
    case ServerExitReason::StopRequested:
      return "StopRequested";
    case ServerExitReason::Signal:
      return "Signal";
    case ServerExitReason::HostLoopReturned:
      return "HostLoopReturned";
    case ServerExitReason::StartRefused:
      return "StartRefused";
  }
  return "Unknown";
}

ServerExitDiagnostics::ServerExitDiagnostics(std::shared_ptr<host::HostApplicationLifetime> lifetime,
                                             logging::Logger logger,
                                             std::optional<std::filesystem::path> record_path)
    : logger_(std::move(logger)),
      lifetime_(std::move(lifetime)),
      start_time_(std::chrono::system_clock::now()) {
  path_ = record_path ? *record_path : ProgramDirectory() / "logs" / "last-exit.txt";
  // The handlers capture this, so they must be taken back before the object goes; Dispose does
  // that.
  exit_token_ = host::process::AddExitHandler([this](int code) { OnProcessExit(code); });
  unhandled_token_ =
      host::process::AddUnhandledExceptionHandler([this](std::exception_ptr e) { OnUnhandledException(e); });
  // A refused start can come without a lifetime. There is then no stop event to hook, and the
  // other records work the same.
  if (lifetime_) stop_registrations_.push_back(lifetime_->OnStopping([this] { OnStopRequested(); }));
  for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) RegisterSignal(signo);
  // NotRecorded marks a plain start line: it carries the pid and leaves the remembered reason
  // alone.
  Record(ServerExitReason::NotRecorded, "server started", "pid " + std::to_string(getpid()));
}

ServerExitDiagnostics::~ServerExitDiagnostics() { Dispose(); }

// Resetting the tokens and clearing the lists makes a second call do nothing, so the destructor
// may follow an explicit Dispose.
void ServerExitDiagnostics::Dispose() {
  if (exit_token_) host::process::RemoveExitHandler(exit_token_);
  if (unhandled_token_) host::process::RemoveUnhandledExceptionHandler(unhandled_token_);
  exit_token_ = unhandled_token_ = EventToken();
  for (auto token : stop_registrations_)
    if (lifetime_ && token) lifetime_->RemoveStopping(token);
  for (auto token : signal_registrations_) host::SignalWatcher::Instance().Remove(token);
  stop_registrations_.clear();
  signal_registrations_.clear();
}

void ServerExitDiagnostics::RegisterSignal(int signo) {
  // The shared watcher thread delivers every watched signal; each
  // registration picks its own.
  auto token = host::SignalWatcher::Instance().Add([this, signo](int received) {
    if (received == signo) OnSignal(signo);
  });
  signal_registrations_.push_back(token);
  // A signal that cannot be watched is no error: it is logged at debug level, and the other
  // registrations go on.
  if (!host::SignalWatcher::Instance().Start())
    logger_.Debug("Signal {Signal} cannot be watched on this platform", host::SignalWatcher::Name(signo));
}

// Throws for a value outside the enum, where ToString falls back to "Unknown". A new reason needs
// a case in both.
std::string_view ServerExitDiagnostics::Describe(ServerExitReason reason) {
  switch (reason) {
    case ServerExitReason::NotRecorded:
      return "nothing recorded a reason, so the process died outside managed code (access violation, stack "
             "overflow, external kill) or through a path with no diagnostics";
    case ServerExitReason::UnhandledException:
      return "an unhandled exception terminated the process";
    case ServerExitReason::UnobservedTaskException:
      return "a faulted task went unobserved";
    case ServerExitReason::HostFaulted:
      return "the host loop threw";
    case ServerExitReason::StopRequested:
      return "something asked the host to stop";
    case ServerExitReason::Signal:
      return "the process received a shutdown signal";
    case ServerExitReason::HostLoopReturned:
      return "the host loop returned on its own";
    case ServerExitReason::StartRefused:
      return "the start was refused before the server ran; the start-refused record names the cause";
  }
  throw ArgumentOutOfRangeException("reason", "Unhandled server exit reason");
}

void ServerExitDiagnostics::Record(ServerExitReason reason, std::string_view text,
                                   std::optional<std::string_view> detail) {
  // The latest real reason wins: after Signal, StopRequested and HostLoopReturned in that order,
  // the exit line names HostLoopReturned. NotRecorded never replaces an earlier reason. Storing
  // comes before the write, so a file error does not lose the reason.
  if (reason != ServerExitReason::NotRecorded) last_reason_.store(reason);
  try {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%SZ", &utc);
    std::string line =
        std::string(stamp) + " [" + std::string(ToString(reason)) + "] " + std::string(text) + "\n";
    if (detail) {
      line += *detail;
      line += '\n';
    }
    // Signals arrive on the watcher thread while other threads record too; the lock keeps their
    // lines whole.
    std::lock_guard lock(file_mutex_);
    std::filesystem::create_directories(path_.parent_path());
    // Append mode keeps the records of earlier runs. Opening the file anew for each record means
    // no line waits in a buffer for a later call.
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << line;
    out.flush();
    // Tested after the flush, because a buffered write may fail only then.
    if (!out) throw IOException("Could not append to '" + path_.string() + "'.");
  } catch (const std::exception& e) {
    // Record runs inside exit and exception handlers, so a failure to write is logged, and a
    // failure to log is dropped.
    try {
      logger_.Error(e, "Could not write the exit marker to {Path}", path_.string());
    } catch (...) {
    }
  }
}

void ServerExitDiagnostics::RecordHostFaulted(std::exception_ptr error) {
  Record(ServerExitReason::HostFaulted, "the host loop threw", host::process::DescribeException(error));
}

void ServerExitDiagnostics::RecordStartRefused(std::string_view cause) {
  Record(ServerExitReason::StartRefused, "start refused: " + std::string(cause));
}

void ServerExitDiagnostics::OnSignal(int signo) {
  Record(ServerExitReason::Signal, std::string("signal ") + host::SignalWatcher::Name(signo));
}

void ServerExitDiagnostics::OnStopRequested() {
  Record(ServerExitReason::StopRequested, "host stop requested", host::process::CurrentStackTrace());
}

void ServerExitDiagnostics::OnUnhandledException(std::exception_ptr error) {
  std::optional<std::string> detail;
  try {
    // A null error does not throw here and, like one not derived from std::exception, leaves
    // detail empty; the record is then written without it.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logger_.Fatal(e, "Unhandled exception, the process is terminating");
    detail = host::process::DescribeException(error);
  } catch (...) {
  }
  if (detail)
    Record(ServerExitReason::UnhandledException, "unhandled exception", *detail);
  else
    Record(ServerExitReason::UnhandledException, "unhandled exception");
}

// Gives [-][d.]hh:mm:ss[.fffffff], leaving out zero days and a zero fraction. 93784.5 seconds is
// 86400 + 7200 + 180 + 4.5 and becomes "1.02:03:04.5000000"; zero becomes "00:00:00".
std::string ServerExitDiagnostics::FormatUptime(std::chrono::nanoseconds uptime) {
  using namespace std::chrono;
  bool negative = uptime.count() < 0;
  auto ticks = std::abs(uptime.count()) / 100;  // 100 ns units
  std::int64_t fraction = ticks % 10'000'000;
  std::int64_t total_seconds = ticks / 10'000'000;
  std::int64_t days = total_seconds / 86400;
  int hours = static_cast<int>(total_seconds / 3600 % 24);
  int minutes = static_cast<int>(total_seconds / 60 % 60);
  int seconds = static_cast<int>(total_seconds % 60);
  char buf[64];
  std::string out = negative ? "-" : "";
  if (days) out += std::to_string(days) + ".";
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hours, minutes, seconds);
  out += buf;
  if (fraction) {
    // Padded to seven digits because the fraction counts 100 ns units: 50 ms is 500000 units and
    // must print as .0500000.
    std::snprintf(buf, sizeof buf, ".%07lld", static_cast<long long>(fraction));
    out += buf;
  }
  return out;
}

void ServerExitDiagnostics::OnProcessExit(int exit_code) {
  auto reason = last_reason_.load();
  // Both times come from the system clock, which can be set back during the run; FormatUptime
  // therefore takes a negative span.
  auto uptime = FormatUptime(std::chrono::system_clock::now() - start_time_);
  auto explanation = Describe(reason);
  logger_.Information(
      "Process exiting with code {ExitCode} after {Uptime}, recorded reason {Reason}: {Explanation}",
      exit_code, uptime, ToString(reason), explanation);
  Record(reason, "process exit, code " + std::to_string(exit_code) + ", uptime " + uptime, explanation);
  // Flushed last, so that the exit message above and an error from Record both reach the log.
  host::process::FlushLog();
}

}  // namespace halvern::relay::server
