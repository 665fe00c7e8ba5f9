/*
 * Runs a server's fixed-rate tick on its own thread and shuts it down without cutting a tick
 * short. The loop host's thread calls StartAsync and then Run on the server; both Run versions
 * here hand a set of callbacks to RunServerLoop, which waits on a timer and passes the TickGate
 * for each tick. The gate stays locked during a tick, so a stop that closes it waits for that tick
 * and refuses later ones. StopAsync then waits on a shared future before joining the thread. The
 * ECS update loop ignores ticks until its start hook has bound the store to a thread.
 */
#include "halvern/server/host/ServerLoop.hpp"

#include <pthread.h>
#include <time.h>

#include <chrono>

#include "halvern/native/Errors.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace halvern::relay::server {

namespace {
void RecordDuration(std::int64_t start, const std::function<void(std::int64_t)>& sink) {
  if (sink) sink(MonotonicTicks() - start);
}
}  // namespace

// Counts in units of 100 ns on a clock that setting the system time does not move: 2 s and 500 ns
// give 2 * 10,000,000 + 500 / 100 = 20,000,005. Only the difference between two readings has a
// meaning.
std::int64_t MonotonicTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

// ---- TickGate ----

bool TickGate::Enter() {
  // On true the mutex stays locked after the return, and that is what marks a tick as in progress.
  // The caller must pair it with Leave on the same thread; on false there is nothing to leave.
  mutex_.lock();
  if (closed_) {
    mutex_.unlock();
    return false;
  }
  return true;
}

void TickGate::Leave() { mutex_.unlock(); }

// Taking the mutex is the wait: a call from another thread blocks here until the current tick has
// left the gate. Once it returns, Enter gives false until Reopen.
void TickGate::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void TickGate::Reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

// Uses the same mutex as the ticks, so a call from another thread during a tick blocks until that
// tick ends.
bool TickGate::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- the loop ----

void RunServerLoop(std::int32_t port, const ServerTickParts& parts, TickGate& gate,
                   const std::stop_token& token, const std::function<void()>& pump,
                   const logging::Logger& logger, std::unique_ptr<PrecisePeriodicTimer::TickWaiter> waiter) {
  // The waiter is moved into the timer, which decides how the thread sleeps between ticks;
  // WaitMethod in the log lines below names that choice.
  PrecisePeriodicTimer timer(kServerTickPeriod, std::move(waiter));
  if (parts.WithoutGameSocket)
    logger.Warning(
        "Running server on port {Port} without its game socket (game clients cannot connect), ticking every "
        "{TickMs:F2} ms by {WaitMethod}",
        port, static_cast<double>(kServerTickPeriod) / 10'000.0, timer.WaitMethod());
  else
    logger.Information("Running server on port {Port}, ticking every {TickMs:F2} ms by {WaitMethod}", port,
                       static_cast<double>(kServerTickPeriod) / 10'000.0, timer.WaitMethod());
  try {
    // A stop can end the wait in two ways, by a false result or by an OperationCanceledException.
    // The outer catch exists for the second, and both reach timer.Dispose().
    while (timer.WaitForNextTick(token)) {
      if (!gate.Enter()) break;  // stopped while we waited
      std::int64_t start = MonotonicTicks();
      // A flag instead of a break in the catch block: breaking there would skip gate.Leave() and
      // leave a stop blocked in Close.
      bool cancelled = false;
      try {
        // The order of the steps matters: posted work and network input come before the server
        // update, queued actions follow it, and the sender is woken last, once the tick's work is
        // done. An exception in one step skips the rest of this tick only.
        if (parts.RecordLoopTick) parts.RecordLoopTick();
        if (pump) pump();
        if (parts.Poll) parts.Poll();
        if (parts.RaiseServerUpdate) parts.RaiseServerUpdate();
        if (parts.RunQueuedActions) parts.RunQueuedActions();
        if (parts.WakeSender) parts.WakeSender();
      } catch (const OperationCanceledException& e) {
        // Has to be caught ahead of std::exception, its base class. Cancellation ends the loop,
        // while the handler below logs and lets the next tick run.
        logger.Warning(e, "Server loop was cancelled");
        cancelled = true;
      } catch (const std::exception& e) {
        logger.Error(e, "Unhandled exception in server polling thread");
      }
      // Recorded while the gate is still held, so a stop waiting in Close finds the last tick
      // already counted. A tick that failed halfway is timed too.
      RecordDuration(start, parts.RecordTickDuration);
      gate.Leave();
      if (cancelled) break;
    }
  } catch (const OperationCanceledException&) {
    // The stop request: leave normally.
  }
  timer.Dispose();
}

// ---- RelayServerLoopHost ----

RelayServerLoopHost::RelayServerLoopHost(std::shared_ptr<IRelayServerLoop> server, logging::Logger logger)
    : server_(std::move(server)),
      logger_(std::move(logger)),
      context_(std::make_shared<api::PumpedSynchronizationContext>(logger_)),
      stopped_future_(stopped_.get_future().share()) {
  if (!server_) throw ArgumentNullException("server");
  // The raw pointer is enough because context_ belongs to this host, and the destructor stops and
  // joins the loop thread before the members go away.
  pump_ = [ctx = context_.get()] { ctx->Pump(); };
}

RelayServerLoopHost::~RelayServerLoopHost() {
  // A loop still running at destruction is stopped, never left detached.
  bool running;
  {
    // The lock covers only this look at thread_. StopAsync takes mutex_ itself, so it has to be
    // called after the block has released it.
    std::lock_guard lock(mutex_);
    running = thread_.joinable();
  }
  if (running) StopAsync();
  Dispose();
}

// Works once per object: started_ is not reset by a stop, so a second call throws even after the
// loop has ended.
void RelayServerLoopHost::Start() {
  std::lock_guard lock(mutex_);
  if (started_) throw InvalidOperationException("The relay server loop has already been started.");
  if (disposed_) throw ObjectDisposedException("RelayServerLoopHost");
  started_ = true;
  thread_ = std::thread([this] { RunLoopThread(); });
}

void RelayServerLoopHost::RunLoopThread() {
  // Linux keeps 15 characters of a thread name: "relay-server-loop" shows as "relay-server-lo".
  pthread_setname_np(pthread_self(), std::string(kLoopThreadName).substr(0, 15).c_str());
  api::SynchronizationContext::SetSynchronizationContext(context_.get());
  // A destructor resets the thread's context on each way out, including the early return in the
  // catch block below.
  struct ClearContext {
    ~ClearContext() { api::SynchronizationContext::SetSynchronizationContext(nullptr); }
  } clear_context;
  auto token = cancellation_.get_token();
  try {
    std::future<void> start;
    // The start runs inside the context, and the loop below keeps pumping it while the future is
    // pending. Blocking on the future instead would hang a start that needs work posted to this
    // same thread.
    context_->Start([&] { start = server_->StartAsync(token); });
    while (start.valid() && start.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      context_->Pump();
      // Checked again after the pump, which may just have completed the start; the 1 ms sleep is
      // then skipped.
      if (start.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Rethrows a failure stored in the future, so a failed start ends in the handlers below and
    // Run is not reached.
    if (start.valid()) start.get();
    server_->Run(token, pump_);
    // One more pump for work posted after the last tick, before a waiting StopAsync is released.
    context_->Pump();
    stopped_.set_value();
  } catch (const std::exception& e) {
    auto error = std::current_exception();
    // A cancellation counts as a normal end only when this host asked for it. The same exception
    // without a stop request is handled as a fault.
    if (dynamic_cast<const OperationCanceledException*>(&e) && cancellation_.stop_requested()) {
      logger_.Information("Relay server loop cancelled during startup");
      stopped_.set_value();
      return;
    }
    // A logger that throws must not get in the way of the fault report: stopped_ would stay unset
    // and StopAsync would wait forever.
    try {
      logger_.Error(e, "Relay server loop faulted");
    } catch (...) {
    }
    // Called before stopped_ is settled, so by the time StopAsync gets past its wait the fault
    // handler has already run.
    if (OnFaulted) OnFaulted(error);
    stopped_.set_exception(error);
  } catch (...) {
    auto error = std::current_exception();
    logger_.Error("Relay server loop faulted");
    if (OnFaulted) OnFaulted(error);
    stopped_.set_exception(error);
  }
}

// Blocks until the loop thread is joined, despite the name. Returns at once if the loop was never
// started or has already been joined.
void RelayServerLoopHost::StopAsync() {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    // The stop waits for the loop's tick, so the loop cannot wait for itself.
    if (thread_.get_id() == std::this_thread::get_id())
      throw InvalidOperationException("The relay server loop cannot be stopped from its own thread.");
  }
  // The token is set before the server is stopped, because RunLoopThread reads it to tell a
  // requested cancellation from a fault.
  cancellation_.request_stop();
  server_->Stop();
  // Uses wait and not get: a loop that faulted does not throw its exception at whoever stops it.
  // The fault went to OnFaulted.
  stopped_future_.wait();
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock so that of several concurrent callers just one gets the joinable
    // thread. The join itself runs unlocked and covers what the thread still does after settling
    // stopped_.
    thread.swap(thread_);
  }
  if (thread.joinable()) thread.join();
}

// Only bars a later Start. A loop that is already running goes on until StopAsync or the
// destructor.
void RelayServerLoopHost::Dispose() { disposed_.exchange(true); }

// ---- RelayServerBackgroundService ----

RelayServerBackgroundService::RelayServerBackgroundService(
    std::shared_ptr<IRelayServerLoop> server, logging::Logger logger,
    std::shared_ptr<host::HostApplicationLifetime> lifetime)
    : logger_(logger), loop_host_(std::move(server), logger) {
  // A faulted loop stops the host, as a failed background service does.
  loop_host_.OnFaulted = [logger, lifetime](std::exception_ptr error) {
    // Rethrown to reach the exception's type and message. One not derived from std::exception is
    // not logged here, but the host is stopped all the same.
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger.Fatal(e, "BackgroundService failed");
    } catch (...) {
    }
    if (lifetime) lifetime->StopApplication();
  };
}

// Stops nothing by itself; the destructor of loop_host_ runs after this body and ends a loop that
// is still going.
RelayServerBackgroundService::~RelayServerBackgroundService() { loop_host_.Dispose(); }

void RelayServerBackgroundService::Start() {
  logger_.Information("Starting relay server...");
  loop_host_.Start();
}

void RelayServerBackgroundService::Stop() {
  logger_.Information("Stopping relay server...");
  loop_host_.StopAsync();
  logger_.Information("Stopped relay server...");
}

// ---- ServerEcsStoreBinding ----

ServerEcsStoreBinding::ServerEcsStoreBinding(api::Store& store, logging::Logger logger)
    : store_(store),
      buffer_(store.EntityStore().GetCommandBuffer()),
      scheduler_(buffer_, logger),
      interned_(kInternedStringCapacity, logger) {
  // Played back every tick, so it must stay ours after each playback.
  buffer_.SetReuseBuffer(true);
}

ServerEcsStoreBinding::~ServerEcsStoreBinding() { store_.EntityStore().ReturnCommandBuffer(buffer_); }

// Has to run on the thread that will run the ticks, since the scheduler, the store and the string
// index are all tied to the calling thread.
void ServerEcsStoreBinding::BindToCurrentThread() {
  scheduler_.BindToCurrentThread();
  store_.SetOwnerThread(api::CurrentThread());
  // The loop's own changes then skip the store-wide lock while no other
  // thread walks or changes the store.
  auto& entities = store_.EntityStore();
  if (!entities.GetStoreLock().IsHeldByCurrentThread()) entities.BindOwnerThread();
  // Calling this again without an Unbind must not install the index twice: previous_index_ would
  // then hold our own index and the earlier one would be lost.
  if (!index_installed_) {
    previous_index_ = api::multiplayer::ServerInternedStringIndex::SetCurrent(&interned_);
    index_thread_ = api::CurrentThread();
    index_installed_ = true;
  }
}

void ServerEcsStoreBinding::Unbind() {
  scheduler_.SetOwnerThread(api::ThreadRef{});
  store_.SetOwnerThread(api::ThreadRef{});
  store_.EntityStore().UnbindOwnerThread();
  if (index_installed_) {
    // The previous index was taken on index_thread_, so it is put back only from there.
    if (api::CurrentThread() == index_thread_)
      api::multiplayer::ServerInternedStringIndex::SetCurrent(previous_index_);
    index_installed_ = false;
  }
}

void ServerEcsStoreBinding::UpdateRootSystems(float delta_seconds, float time_seconds) {
  store_.RootSystem().Update(kelpie::engine::ecs::UpdateTick{delta_seconds, time_seconds});
}

// ---- ServerEcsUpdateLoop ----

ServerEcsUpdateLoop::ServerEcsUpdateLoop(World world, std::function<std::int64_t()> monotonic_ticks)
    : world_(std::move(world)), now_(std::move(monotonic_ticks)), last_update_(now_()) {}

ServerEcsUpdateLoop::ServerEcsUpdateLoop(api::Store& store,
                                         std::function<void(std::int64_t)> record_ecs_update,
                                         logging::Logger logger,
                                         std::function<std::int64_t()> monotonic_ticks)
    : binding_(std::make_unique<ServerEcsStoreBinding>(store, std::move(logger))),
      now_(std::move(monotonic_ticks)),
      last_update_(now_()) {
  // The lambdas keep a raw pointer to the heap object owned by binding_. It stays the same object
  // for as long as this loop holds binding_.
  ServerEcsStoreBinding* b = binding_.get();
  world_.BindToCurrentThread = [b] { b->BindToCurrentThread(); };
  world_.Unbind = [b] { b->Unbind(); };
  world_.PlaybackCommandBuffer = [b] { b->PlaybackCommandBuffer(); };
  world_.UpdateRootSystems = [b](float dt, float t) { b->UpdateRootSystems(dt, t); };
  world_.RunQueuedActions = [b] { b->RunQueuedActions(); };
  world_.RecordEcsUpdate = std::move(record_ecs_update);
}

void ServerEcsUpdateLoop::OnServerStarting() {
  if (world_.BindToCurrentThread) world_.BindToCurrentThread();
  bound_ = true;
  // A repeated start keeps the running clock. last_update_ is reset below in either case, so the
  // idle time before the start does not show up as a huge first delta.
  if (!clock_running_) {
    clock_running_ = true;
    clock_started_ = now_();
  }
  last_update_ = now_();
}

void ServerEcsUpdateLoop::OnServerUpdate() {
  // Not started (the transport could not bind): the world belongs to no
  // thread yet, so there is nothing this tick may touch.
  if (!bound_) return;
  // Recorded commands are played back on each bound tick, even when too little time has passed for
  // the systems to run.
  if (world_.PlaybackCommandBuffer) world_.PlaybackCommandBuffer();
  std::int64_t now = now_();
  std::int64_t elapsed = now - last_update_;
  // Below the minimum interval last_update_ stays as it is, so the time adds up until a later
  // tick. An elapsed of 166,667 ticks reaches the systems as 166,667 / 10,000,000 = about 0.0167
  // s.
  if (elapsed >= kMinSystemsInterval) {
    last_update_ = now;
    std::int64_t start = now_();
    // World time leaves out the stops: 5 s run before a stop plus 2 s since the restart give 7 s,
    // however long the pause was.
    std::int64_t world_time = clock_elapsed_ + (clock_running_ ? start - clock_started_ : 0);
    // Reports the duration from a destructor, so a system that throws is still measured.
    struct Record {
      ServerEcsUpdateLoop& self;
      std::int64_t start;
      ~Record() {
        if (self.world_.RecordEcsUpdate) self.world_.RecordEcsUpdate(self.now_() - start);
      }
    } record{*this, start};
    if (world_.UpdateRootSystems)
      world_.UpdateRootSystems(static_cast<float>(static_cast<double>(elapsed) / 10'000'000.0),
                               static_cast<float>(static_cast<double>(world_time) / 10'000'000.0));
  }
  if (world_.RunQueuedActions) world_.RunQueuedActions();
}

// A second call does nothing. The clock's running part is folded into clock_elapsed_, from which
// the next start carries on.
void ServerEcsUpdateLoop::OnServerStopped() {
  if (clock_running_) {
    clock_elapsed_ += now_() - clock_started_;
    clock_running_ = false;
  }
  if (bound_) {
    bound_ = false;
    if (world_.Unbind) world_.Unbind();
  }
}

// ---- LoopOnlyRelayServer ----

LoopOnlyRelayServer::LoopOnlyRelayServer(std::int32_t port, logging::Logger logger)
    : port_(port), logger_(std::move(logger)) {}

// Does all its work before returning, so the future is always ready. Starting a running server
// logs an error but still reports success; an exception from a start hook travels in the future.
std::future<void> LoopOnlyRelayServer::StartAsync(const std::stop_token& token) {
  std::promise<void> done;
  if (running_.load()) {
    logger_.Error("Server on port {Port} is already running", port_);
    done.set_value();
    return done.get_future();
  }
  logger_.Information("Starting Relay server on port {Port}", port_);
  running_.store(true);
  // A previous Stop left the gate closed, and without this the first tick after a restart would
  // end the loop.
  gate_.Reopen();
  logger_.Information("Server started on port {Port}", port_);
  try {
    OnServerStarting(token);
    OnServerStarted();
    done.set_value();
  } catch (...) {
    done.set_exception(std::current_exception());
  }
  return done.get_future();
}

void LoopOnlyRelayServer::Run(const std::stop_token& token, const std::function<void()>& pump) {
  if (!running_.load()) {
    logger_.Error("Stopping Relay server on port {Port}", port_);
    return;
  }
  // Poll, RunQueuedActions and WakeSender stay empty here, as there is no transport; RunServerLoop
  // skips empty parts.
  ServerTickParts parts;
  parts.RecordLoopTick = RecordLoopTick;
  parts.RaiseServerUpdate = [this] { OnServerUpdate(); };
  parts.RecordTickDuration = RecordTickDuration;
  RunServerLoop(port_, parts, gate_, token, pump, logger_,
                MakeWaiter ? MakeWaiter() : PrecisePeriodicTimer::TickWaiter::Create());
}

void LoopOnlyRelayServer::Stop() {
  // Two stops at once are put in sequence: the second finds running_ false and does not call
  // OnServerStopped again.
  std::lock_guard lock(stop_mutex_);
  if (!running_.load()) {
    logger_.Error("Stopping Relay server on port {Port}", port_);
    return;
  }
  // Let a tick in progress finish; none starts after this.
  gate_.Close();
  // Comes after Close, which has waited for the last tick, so OnServerStopped follows that tick's
  // OnServerUpdate and does not overlap it.
  running_.store(false);
  OnServerStopped();
}

// ---- RelayServerLoop ----

RelayServerLoop::RelayServerLoop(std::shared_ptr<RelayServer> server,
                                 std::function<std::int64_t()> monotonic_ticks)
    : server_(std::move(server)),
      logger_(logging::GetLogger("Halvern.Relay.Server.RelayServer")),
      now_(std::move(monotonic_ticks)) {
  if (!server_) throw ArgumentNullException("server");
  // Subscribed before anyone else: once it runs, the transport has started
  // and a failure comes from a start handler, not from the transport.
  started_marker_ = server_->OnServerStarting.Add([this] { transport_started_.store(true); });
}

// The handler captures this, and the shared server may outlive the loop, so the handler has to be
// removed.
RelayServerLoop::~RelayServerLoop() { server_->OnServerStarting.Remove(started_marker_); }

std::future<void> RelayServerLoop::StartAsync(const std::stop_token& token) {
  std::promise<void> done;
  // Held through the start so that a stop on another thread comes after it
  // and a start after a stop does not happen.
  std::lock_guard life(life_mutex_);
  transport_started_.store(false);
  try {
    // stop_called_ is not cleared by a start: after one Stop, each later start of this object is
    // cancelled.
    if (stop_called_ || token.stop_requested())
      throw OperationCanceledException("The operation was canceled.");
    bool bound = server_->Start();
    // Start logs the failure itself; the loop repeats it now and then.
    without_socket_ = !bound && server_->IsRunning();
    if (without_socket_) last_socket_reminder_ = now_();
    done.set_value();
  } catch (const std::exception& e) {
    // Only a failure before the start event, with the server marked as running, ends the process
    // with code 1. Cancellations and failures in start handlers go to the caller through the
    // future.
    if (dynamic_cast<const OperationCanceledException*>(&e) == nullptr && !transport_started_.load() &&
        server_->IsRunning()) {
      logger_.Fatal(e, "Failed to start server on port {Port}: {Message}", server_->Port(), e.what());
      host::process::Exit(1);
    }
    done.set_exception(std::current_exception());
  }
  return done.get_future();
}

void RelayServerLoop::Run(const std::stop_token& token, const std::function<void()>& pump) {
  if (!server_->IsRunning()) {
    logger_.Error("Stopping Relay server on port {Port}", server_->Port());
    return;
  }
  // The loop runs on the thread the scheduler is bound to.
  server_->GetScheduler().EnsureThread();
  auto& metrics = server_->Metrics();
  ServerTickParts parts;
  parts.RecordLoopTick = [&metrics] { metrics.RecordLoopTick(); };
  // The reminder sits in the poll step, so it runs on the loop thread at each tick and
  // RemindWithoutSocket itself limits how often it logs.
  parts.Poll = [this] {
    if (without_socket_) RemindWithoutSocket();
    server_->PollEvents();
  };
  parts.RaiseServerUpdate = [this] { server_->RaiseServerUpdate(); };
  parts.RunQueuedActions = [this] { server_->RunQueuedActions(); };
  parts.WakeSender = [this] { server_->TriggerUpdate(); };
  parts.RecordTickDuration = [&metrics](std::int64_t d) { metrics.RecordTickDuration(d); };
  parts.WithoutGameSocket = without_socket_;
  RunServerLoop(server_->Port(), parts, gate_, token, pump, logger_);
}

void RelayServerLoop::RemindWithoutSocket() {
  std::int64_t now = now_();
  // last_socket_reminder_ is first set in StartAsync, so the first reminder comes a full interval
  // after the failed bind, which was logged then.
  if (now - last_socket_reminder_ < kSocketReminderInterval) return;
  last_socket_reminder_ = now;
  logger_.Error(
      "Server on port {Port} still has no socket: the port could not be bound; restart once it is free",
      server_->Port());
}

// Takes the same mutex as StartAsync: a stop that arrives during a start waits for it to finish,
// and one that comes first makes the start fail as cancelled.
void RelayServerLoop::Stop() {
  std::lock_guard life(life_mutex_);
  stop_called_ = true;
  // A tick in progress finishes first; none starts after this.
  gate_.Close();
  server_->Stop();
}

}  // namespace halvern::relay::server
