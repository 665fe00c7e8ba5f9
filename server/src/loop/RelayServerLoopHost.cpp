/*
 * Owns the thread on which a relay server starts, ticks and ends. Start launches RunLoopThread,
 * which installs the synchronization context, drives StartAsync to completion while pumping that
 * context, and then stays in the server's Run. The thread reports its end through stopped_, which
 * StopAsync waits for before joining. mutex_ guards the thread handle and the start flag.
 */
#include "halvern/server/loop/RelayServerLoopHost.hpp"

#include <pthread.h>

#include <chrono>

#include "halvern/native/Errors.hpp"
#include "halvern/server/loop/ServerTick.hpp"

namespace halvern::relay::server {

RelayServerLoopHost::RelayServerLoopHost(std::shared_ptr<IRelayServerLoop> server, logging::Logger logger)
    : server_(std::move(server)),
      logger_(std::move(logger)),
      context_(std::make_shared<api::PumpedSynchronizationContext>(logger_)),
      stopped_future_(stopped_.get_future().share()) {
  if (!server_) throw ArgumentNullException("server");
  // Captures the raw context pointer, so pump_ is valid only as long as this host holds context_.
  pump_ = [ctx = context_.get()] { ctx->Pump(); };
}

RelayServerLoopHost::~RelayServerLoopHost() {
  // A loop still running at destruction is stopped, never left detached.
  bool running;
  {
    std::lock_guard lock(mutex_);
    running = thread_.joinable();
  }
  if (running) StopAsync();
  Dispose();
}

void RelayServerLoopHost::Start() {
  std::lock_guard lock(mutex_);
  // started_ is never reset here, so a host runs its loop once, even after a completed stop.
  if (started_) throw InvalidOperationException("The relay server loop has already been started.");
  if (disposed_) throw ObjectDisposedException("RelayServerLoopHost");
  started_ = true;
  thread_ = std::thread([this] { RunLoopThread(); });
}

void RelayServerLoopHost::RunLoopThread() {
  // Linux keeps 15 characters of a thread name: "relay-server-loop" shows as "relay-server-lo".
  pthread_setname_np(pthread_self(), std::string(kLoopThreadName).substr(0, 15).c_str());
  api::SynchronizationContext::SetSynchronizationContext(context_.get());
  // Clears the thread's context on each way out of this function, including the early return.
  struct ClearContext {
    ~ClearContext() { api::SynchronizationContext::SetSynchronizationContext(nullptr); }
  } clear_context;
  auto token = cancellation_.get_token();
  try {
    std::future<void> start;
    context_->Start([&] { start = server_->StartAsync(token); });
    // Start-up work posted to the context can run only on this thread, so blocking on the future
    // could wait forever. Pumping and checking in turn, with 1 ms pauses, lets it finish.
    while (start.valid() && start.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      context_->Pump();
      if (start.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (start.valid()) start.get();
    server_->Run(token, pump_);
    // Runs what was posted after the last tick's pump, before the stop is announced.
    context_->Pump();
    stopped_.set_value();
  } catch (const std::exception& e) {
    auto error = std::current_exception();
    // Cancellation counts as a normal end only if this host asked for it; the same exception
    // without a stop request is a fault.
    if (dynamic_cast<const OperationCanceledException*>(&e) && cancellation_.stop_requested()) {
      logger_.Information("Relay server loop cancelled during startup");
      stopped_.set_value();
      return;
    }
    try {
      logger_.Error(e, "Relay server loop faulted");
    } catch (...) {
    }
    // The handler runs before the future completes, so a StopAsync already waiting doesn't return
    // until the handler has.
    if (OnFaulted) OnFaulted(error);
    stopped_.set_exception(error);
  } catch (...) {
    auto error = std::current_exception();
    logger_.Error("Relay server loop faulted");
    if (OnFaulted) OnFaulted(error);
    stopped_.set_exception(error);
  }
}

void RelayServerLoopHost::StopAsync() {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    // The stop waits for the loop's tick, so the loop cannot wait for itself.
    if (thread_.get_id() == std::this_thread::get_id())
      throw InvalidOperationException("The relay server loop cannot be stopped from its own thread.");
  }
  // The token ends start-up or a timer wait, while Stop closes the server down; both come before
  // the wait because the thread needs them to finish.
  cancellation_.request_stop();
  server_->Stop();
  // wait() doesn't rethrow, so a loop that faulted can still be joined here.
  stopped_future_.wait();
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock gives the handle to one caller when several stop at once; the others
    // find an empty thread. The join itself happens outside the lock.
    thread.swap(thread_);
  }
  if (thread.joinable()) thread.join();
}

void RelayServerLoopHost::Dispose() { disposed_.exchange(true); }

}  // namespace halvern::relay::server
