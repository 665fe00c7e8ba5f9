#pragma once
// The generic host: application lifetime, termination signals, process-wide
// exit notifications and the run of the hosted services.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/native/Event.hpp"
#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::server::host {

// Who asked the host to stop, and the callbacks of that moment.
class HostApplicationLifetime {
 public:
  // Runs on the thread that first asks for the stop; at once when already asked.
  EventToken OnStopping(std::function<void()> callback);
  void RemoveStopping(EventToken token);
  // Thread-safe; only the first call runs the callbacks.
  void StopApplication();
  bool IsStopRequested() const;
  void WaitForStopRequest();
  std::stop_token StoppingToken() const { return stop_.get_token(); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool requested_ = false;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
  std::stop_source stop_;
};

// Watches SIGINT, SIGTERM, SIGQUIT and SIGHUP on a thread of its own, so
// handlers run as ordinary code, never inside an asynchronous signal handler.
// BlockTerminationSignals must run in main before any other thread exists.
class SignalWatcher {
 public:
  static SignalWatcher& Instance();
  static void BlockTerminationSignals();
  // SIGPIPE ignored process-wide: a write to a socket or pipe whose peer
  // left (sendfile(2) cannot be told MSG_NOSIGNAL) fails with EPIPE, which
  // its writer takes as the end of that answer or connection, rather than
  // ending the process. Main calls it beside BlockTerminationSignals, and
  // BuildProgram again for every program that composes the server.
  // Idempotent; any thread.
  static void IgnoreBrokenPipes();
  static const char* Name(int signo);

  // Handlers run on the watcher's thread in the order added.
  EventToken Add(std::function<void(int)> handler);
  void Remove(EventToken token);
  // Starts the watching thread (once); false when the signals cannot be watched.
  bool Start();
  // Runs the handlers of `signo` and then its remaining default effect (SIGHUP
  // ends the process). Public so that tests can deliver without a real signal.
  void Deliver(int signo);
  void Shutdown();

 private:
  SignalWatcher() = default;
  ~SignalWatcher();
  void RunThread();

  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::function<void(int)>>> handlers_;
  std::uint64_t next_id_ = 0;
  std::thread thread_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
};

// Process-wide notifications of the process's end.
namespace process {
EventToken AddExitHandler(std::function<void(int exit_code)> handler);
void RemoveExitHandler(EventToken token);
EventToken AddUnhandledExceptionHandler(std::function<void(std::exception_ptr)> handler);
void RemoveUnhandledExceptionHandler(EventToken token);
// Runs the exit handlers, once per process.
void RaiseExit(int exit_code);
void RaiseUnhandledException(std::exception_ptr error);
// Why the process must end non-zero though its host stopped normally: work
// a stopping service lost (a shutdown save not written), or a start that
// failed on the loop (a world save it cannot read). The program prints each
// as one stderr line and records it in the exit record. Any thread.
void ReportExitFailure(std::string what);
// What was reported so far, in order; empties the list.
std::vector<std::string> TakeExitFailures();
// One line for the operator on stderr: "halvern-relay: " and `what`. Any thread.
void WriteStderrLine(std::string_view what);
// Ends the process at once with `exit_code` after the exit handlers ran.
[[noreturn]] void Exit(int exit_code);
// The log pipeline's close-and-flush, run after the process-exit record.
void SetLogFlush(std::function<void()> flush);
void FlushLog() noexcept;
// The calling thread's stack as text, one frame a line.
std::string CurrentStackTrace();
// The full text of an exception: type, message, nested exceptions.
std::string DescribeException(std::exception_ptr error);
}  // namespace process

// Starts the hosted services in registration order, waits for a stop request
// (SIGINT, SIGTERM, SIGQUIT or StopApplication), stops them in reverse order
// and releases the container.
class Host {
 public:
  Host(std::shared_ptr<ServiceProvider> services, std::shared_ptr<HostApplicationLifetime> lifetime,
       logging::Logger logger, bool console_lifetime = true);
  ~Host();
  ServiceProvider& Services() { return *services_; }
  HostApplicationLifetime& Lifetime() { return *lifetime_; }
  // From now on SIGINT, SIGTERM and SIGQUIT ask for a stop, also before Run
  // (a stop asked before Run starts nothing and returns). Run attaches it
  // when not yet done.
  void UseConsoleLifetime();
  // Rethrows the first failure, after the stops.
  void Run();
  // After Run threw: whether a hosted service's start threw (the start
  // failed, nothing ran), not a stop.
  bool StartFailed() const noexcept { return start_failed_; }

 private:
  std::shared_ptr<ServiceProvider> services_;
  std::shared_ptr<HostApplicationLifetime> lifetime_;
  logging::Logger logger_;
  bool console_lifetime_;
  bool start_failed_ = false;
  EventToken signal_token_;
};

}  // namespace halvern::relay::server::host
