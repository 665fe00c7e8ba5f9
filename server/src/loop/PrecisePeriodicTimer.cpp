/*
 * Paces a loop against absolute deadlines on the monotonic clock. The timer keeps the next
 * deadline and asks its TickWaiter for the time and for sleep; as the deadline advances by whole
 * periods and not from the moment of waking, small delays don't add up.
 */
#include "halvern/server/loop/PrecisePeriodicTimer.hpp"

#include <sys/prctl.h>
#include <time.h>

#include <chrono>
#include <limits>
#include <thread>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server {

namespace {
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

std::int64_t PeriodToNs(std::int64_t period) {
  // The period counts units of 100 ns, so 5,000,000 becomes 0.5 s and then 500,000,000 ns.
  double ns = static_cast<double>(period) / 10'000'000.0 * 1'000'000'000.0;
  if (ns >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ns);
}
}  // namespace

std::unique_ptr<PrecisePeriodicTimer::TickWaiter> PrecisePeriodicTimer::TickWaiter::Create() {
  return std::make_unique<LinuxTickWaiter>();
}

std::int64_t PrecisePeriodicTimer::LinuxTickWaiter::MonotonicNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

void PrecisePeriodicTimer::LinuxTickWaiter::Wait(std::int64_t remaining_ns) {
  // Timer slack belongs to the calling thread, so it is set here, on the thread that sleeps, and
  // not at construction.
  if (!slack_set_) {
    // Without this the kernel may coalesce the wake-up by up to 50 us.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    slack_set_ = true;
  }
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    // With no clock reading there is no absolute deadline, so this sleeps for a relative time of
    // at least 1 ms, which keeps the caller's loop from spinning.
    auto ms = std::max<std::int64_t>(1, remaining_ns / 1'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  std::int64_t target = static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec + remaining_ns;
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(target / kNsPerSecond);
  deadline.tv_nsec = static_cast<long>(target % kNsPerSecond);
  // An early return (signal) is fine: the caller reads the clock again.
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
}

PrecisePeriodicTimer::PrecisePeriodicTimer(std::int64_t period, std::unique_ptr<TickWaiter> waiter)
    : waiter_(std::move(waiter)) {
  if (period <= 0) throw ArgumentOutOfRangeException("period");
  if (!waiter_) throw ArgumentNullException("waiter");
  period_ns_ = PeriodToNs(period);
  next_deadline_ns_ = waiter_->MonotonicNowNs() + period_ns_;
}

bool PrecisePeriodicTimer::WaitForNextTick(const std::stop_token& token) {
  if (disposed_) throw ObjectDisposedException("PrecisePeriodicTimer");
  for (;;) {
    // Checked before each wait, so a stop request is noticed when the current wait returns, at the
    // latest around the deadline.
    if (token.stop_requested()) throw OperationCanceledException("The operation was canceled.");
    std::int64_t remaining = next_deadline_ns_ - waiter_->MonotonicNowNs();
    if (remaining <= 0) break;
    waiter_->Wait(remaining);
  }
  next_deadline_ns_ += period_ns_;
  std::int64_t now = waiter_->MonotonicNowNs();
  // A lag of up to one period is caught up by a tick that follows at once; a longer one is
  // skipped. With period 10, a new deadline of 110 and now at 135, the lag is 25, so 10 * (25 / 10
  // + 1) = 30 is added and the next tick falls at 140.
  if (next_deadline_ns_ - now < -period_ns_) {
    next_deadline_ns_ += period_ns_ * ((now - next_deadline_ns_) / period_ns_ + 1);
  }
  return true;
}

void PrecisePeriodicTimer::Dispose() { disposed_ = true; }

}  // namespace halvern::relay::server
