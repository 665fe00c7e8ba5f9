#include "halvern/server/host/Host.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <typeinfo>
#include <utility>

namespace halvern::relay::server::host {

// ---- HostApplicationLifetime ----

EventToken HostApplicationLifetime::OnStopping(std::function<void()> callback) {
  std::unique_lock lock(mutex_);
  if (requested_) {
    lock.unlock();
    callback();
    return EventToken();
  }
  callbacks_.emplace_back(++next_id_, std::move(callback));
  return EventToken(next_id_);
}

void HostApplicationLifetime::RemoveStopping(EventToken token) {
  std::lock_guard lock(mutex_);
  std::erase_if(callbacks_, [&](const auto& entry) { return entry.first == token.Id(); });
}

void HostApplicationLifetime::StopApplication() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (requested_) return;
    requested_ = true;
    callbacks.swap(callbacks_);
  }
  stop_.request_stop();
  for (auto& [id, callback] : callbacks) callback();
  cv_.notify_all();
}

bool HostApplicationLifetime::IsStopRequested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void HostApplicationLifetime::WaitForStopRequest() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return requested_; });
}

// ---- SignalWatcher ----

namespace {
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

SignalWatcher& SignalWatcher::Instance() {
  // Never destroyed: the watcher thread may outlive static destruction.
  static SignalWatcher* instance = new SignalWatcher();
  return *instance;
}

SignalWatcher::~SignalWatcher() { Shutdown(); }

void SignalWatcher::BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SignalWatcher::IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

const char* SignalWatcher::Name(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGUNKNOWN";
  }
}

EventToken SignalWatcher::Add(std::function<void(int)> handler) {
  std::lock_guard lock(mutex_);
  handlers_.emplace_back(++next_id_, std::move(handler));
  return EventToken(next_id_);
}

void SignalWatcher::Remove(EventToken token) {
  std::lock_guard lock(mutex_);
  std::erase_if(handlers_, [&](const auto& entry) { return entry.first == token.Id(); });
}

bool SignalWatcher::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return true;
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) return false;
  thread_ = std::thread([this] { RunThread(); });
  return true;
}

void SignalWatcher::RunThread() {
  pthread_setname_np(pthread_self(), "signal-watcher");
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        Deliver(static_cast<int>(info.ssi_signo));
    }
  }
}

void SignalWatcher::Deliver(int signo) {
  std::vector<std::function<void(int)>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, handler] : handlers_) handlers.push_back(handler);
  }
  for (auto& handler : handlers) handler(signo);
  if (signo == SIGHUP) {
    // Nothing here handles SIGHUP: let its default effect end the process,
    // with what was logged on disk first.
    process::FlushLog();
    signal(SIGHUP, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(SIGHUP);
  }
}

void SignalWatcher::Shutdown() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    thread.swap(thread_);
  }
  thread.join();
  close(signal_fd_);
  close(wake_fd_);
  signal_fd_ = wake_fd_ = -1;
}

// ---- process ----

namespace process {
namespace {
struct Handlers {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::vector<std::pair<std::uint64_t, std::function<void(int)>>> exit;
  std::vector<std::pair<std::uint64_t, std::function<void(std::exception_ptr)>>> unhandled;
  std::atomic<bool> exit_raised{false};
  std::vector<std::string> losses;
};
Handlers& State() {
  static Handlers* handlers = new Handlers();
  return *handlers;
}
template <class List>
std::vector<typename List::value_type::second_type> Copy(List& list) {
  std::lock_guard lock(State().mutex);
  std::vector<typename List::value_type::second_type> out;
  for (auto& entry : list) out.push_back(entry.second);
  return out;
}
std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && out ? out : name;
  std::free(out);
  return result;
}
}  // namespace

EventToken AddExitHandler(std::function<void(int)> handler) {
  std::lock_guard lock(State().mutex);
  State().exit.emplace_back(++State().next, std::move(handler));
  return EventToken(State().next);
}

void RemoveExitHandler(EventToken token) {
  std::lock_guard lock(State().mutex);
  std::erase_if(State().exit, [&](const auto& e) { return e.first == token.Id(); });
}

EventToken AddUnhandledExceptionHandler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard lock(State().mutex);
  State().unhandled.emplace_back(++State().next, std::move(handler));
  return EventToken(State().next);
}

void RemoveUnhandledExceptionHandler(EventToken token) {
  std::lock_guard lock(State().mutex);
  std::erase_if(State().unhandled, [&](const auto& e) { return e.first == token.Id(); });
}

void RaiseExit(int exit_code) {
  if (State().exit_raised.exchange(true)) return;
  for (auto& handler : Copy(State().exit)) handler(exit_code);
}

void ReportExitFailure(std::string what) {
  std::lock_guard lock(State().mutex);
  State().losses.push_back(std::move(what));
}

std::vector<std::string> TakeExitFailures() {
  std::lock_guard lock(State().mutex);
  return std::exchange(State().losses, {});
}

void WriteStderrLine(std::string_view what) {
  // One write, so that lines of two threads never interleave.
  std::string line = "halvern-relay: ";
  line.append(what);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void RaiseUnhandledException(std::exception_ptr error) {
  for (auto& handler : Copy(State().unhandled)) handler(error);
}

void Exit(int exit_code) {
  RaiseExit(exit_code);
  std::_Exit(exit_code);
}

namespace {
std::mutex& FlushMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::function<void()>& FlushHook() {
  static auto* hook = new std::function<void()>();
  return *hook;
}
}  // namespace

void SetLogFlush(std::function<void()> flush) {
  std::lock_guard lock(FlushMutex());
  FlushHook() = std::move(flush);
}

void FlushLog() noexcept {
  std::function<void()> flush;
  {
    std::lock_guard lock(FlushMutex());
    flush = FlushHook();
  }
  try {
    if (flush) flush();
  } catch (...) {
  }
}

std::string CurrentStackTrace() {
  void* frames[64];
  int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string out;
  for (int i = 1; i < count; ++i) {
    out += "   at ";
    out += symbols ? symbols[i] : "?";
    if (i + 1 < count) out += '\n';
  }
  std::free(symbols);
  return out;
}

std::string DescribeException(std::exception_ptr error) {
  if (!error) return {};
  std::string out;
  std::string indent;
  while (error) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      out += indent + Demangle(typeid(e).name()) + ": " + e.what();
      try {
        std::rethrow_if_nested(e);
      } catch (...) {
        next = std::current_exception();
      }
    } catch (...) {
      auto* type = abi::__cxa_current_exception_type();
      out += indent + (type ? Demangle(type->name()) : std::string("unknown exception"));
    }
    error = next;
    if (error) out += "\n";
    indent += " ---> ";
  }
  return out;
}
}  // namespace process

// ---- Host ----

Host::Host(std::shared_ptr<ServiceProvider> services, std::shared_ptr<HostApplicationLifetime> lifetime,
           logging::Logger logger, bool console_lifetime)
    : services_(std::move(services)),
      lifetime_(std::move(lifetime)),
      logger_(std::move(logger)),
      console_lifetime_(console_lifetime) {}

Host::~Host() {
  if (signal_token_) SignalWatcher::Instance().Remove(signal_token_);
}

void Host::UseConsoleLifetime() {
  if (signal_token_) return;
  auto lifetime = lifetime_;
  signal_token_ = SignalWatcher::Instance().Add([lifetime](int signo) {
    if (signo != SIGHUP) lifetime->StopApplication();
  });
  SignalWatcher::Instance().Start();
}

void Host::Run() {
  if (console_lifetime_) UseConsoleLifetime();
  auto hosted = services_->GetServices<IHostedService>();
  std::size_t started = 0;
  std::exception_ptr failure;
  try {
    for (; started < hosted.size(); ++started) {
      if (lifetime_->IsStopRequested()) break;
      hosted[started]->Start();
    }
  } catch (...) {
    failure = std::current_exception();
    start_failed_ = true;
    lifetime_->StopApplication();
  }
  if (!failure) {
    logger_.Information("Application started. Press Ctrl+C to shut down.");
    lifetime_->WaitForStopRequest();
    logger_.Information("Application is shutting down...");
  }
  // Stop what was started, newest first; a failing stop does not keep the
  // older services running.
  for (std::size_t i = started; i-- > 0;) {
    try {
      hosted[i]->Stop();
    } catch (const std::exception& e) {
      logger_.Error(e, "Hosted service stop failed");
      if (!failure) failure = std::current_exception();
    }
  }
  hosted.clear();
  services_->Dispose();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace halvern::relay::server::host
