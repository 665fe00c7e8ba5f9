/*
 * Runs the periodic server tick until it is cancelled or its gate closes. Each round waits for the
 * timer, enters the gate, runs the optional parts in a fixed order, records the duration and
 * leaves the gate. Since the gate is held for the whole tick, closing it from another thread waits
 * for the work in hand.
 */
#include "halvern/server/loop/ServerTick.hpp"

#include "halvern/native/Errors.hpp"
#include "halvern/server/loop/MonotonicTicks.hpp"

namespace halvern::relay::server {

namespace {
void RecordDuration(std::int64_t start, const std::function<void(std::int64_t)>& sink) {
  if (sink) sink(MonotonicTicks() - start);
}
}  // namespace

// ---- the loop ----

void RunServerLoop(std::int32_t port, const ServerTickParts& parts, TickGate& gate,
                   const std::stop_token& token, const std::function<void()>& pump,
                   const logging::Logger& logger, std::unique_ptr<PrecisePeriodicTimer::TickWaiter> waiter) {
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
    while (timer.WaitForNextTick(token)) {
      // The gate can close during the timer wait, so it is tested after waking and before any part
      // runs.
      if (!gate.Enter()) break;  // stopped while we waited
      std::int64_t start = MonotonicTicks();
      bool cancelled = false;
      try {
        if (parts.RecordLoopTick) parts.RecordLoopTick();
        // Posted continuations run first, so their effects are visible to the polling and update
        // of the same tick.
        if (pump) pump();
        if (parts.Poll) parts.Poll();
        if (parts.RaiseServerUpdate) parts.RaiseServerUpdate();
        if (parts.RunQueuedActions) parts.RunQueuedActions();
        if (parts.WakeSender) parts.WakeSender();
      } catch (const OperationCanceledException& e) {
        logger.Warning(e, "Server loop was cancelled");
        // Cancellation inside a tick ends the loop, though only after the duration is recorded and
        // the gate released. Another std::exception costs just the remaining parts of this tick,
        // and the loop goes on.
        cancelled = true;
      } catch (const std::exception& e) {
        logger.Error(e, "Unhandled exception in server polling thread");
      }
      RecordDuration(start, parts.RecordTickDuration);
      gate.Leave();
      if (cancelled) break;
    }
  } catch (const OperationCanceledException&) {
    // The stop request: leave normally.
  }
  timer.Dispose();
}

}  // namespace halvern::relay::server
