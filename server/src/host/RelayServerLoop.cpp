#include "halvern/server/host/RelayServerLoop.hpp"

#include "halvern/native/Errors.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/loop/MonotonicTicks.hpp"
#include "halvern/server/loop/ServerTick.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace halvern::relay::server {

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

RelayServerLoop::~RelayServerLoop() { server_->OnServerStarting.Remove(started_marker_); }

std::future<void> RelayServerLoop::StartAsync(const std::stop_token& token) {
  std::promise<void> done;
  // Held through the start so that a stop on another thread comes after it
  // and a start after a stop does not happen.
  std::lock_guard life(life_mutex_);
  transport_started_.store(false);
  try {
    if (stop_called_ || token.stop_requested())
      throw OperationCanceledException("The operation was canceled.");
    bool bound = server_->Start();
    // Start logs the failure itself; the loop repeats it now and then.
    without_socket_ = !bound && server_->IsRunning();
    if (without_socket_) last_socket_reminder_ = now_();
    done.set_value();
  } catch (const std::exception& e) {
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
  if (now - last_socket_reminder_ < kSocketReminderInterval) return;
  last_socket_reminder_ = now;
  logger_.Error(
      "Server on port {Port} still has no socket: the port could not be bound; restart once it is free",
      server_->Port());
}

void RelayServerLoop::Stop() {
  std::lock_guard life(life_mutex_);
  stop_called_ = true;
  // A tick in progress finishes first; none starts after this.
  gate_.Close();
  server_->Stop();
}

}  // namespace halvern::relay::server
