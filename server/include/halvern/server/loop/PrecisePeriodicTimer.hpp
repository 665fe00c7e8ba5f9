#pragma once
// A fixed-rate timer held to absolute deadlines on the monotonic clock. A
// tick at most one period late runs at once (catch-up); a deadline more than
// one period in the past moves to the first grid point after now (skip).
#include <cstdint>
#include <memory>
#include <stop_token>

namespace halvern::relay::server {

class PrecisePeriodicTimer {
 public:
  // Sleeps the calling thread; the timer reads the clock again after each wait.
  class TickWaiter {
   public:
    virtual ~TickWaiter() = default;
    virtual std::int64_t MonotonicNowNs() = 0;
    virtual void Wait(std::int64_t remaining_ns) = 0;
    virtual const char* MethodName() const = 0;
    static std::unique_ptr<TickWaiter> Create();
  };

  // Timer slack of 1 ns, then clock_nanosleep to an absolute monotonic target.
  class LinuxTickWaiter final : public TickWaiter {
   public:
    std::int64_t MonotonicNowNs() override;
    void Wait(std::int64_t remaining_ns) override;
    const char* MethodName() const override { return "clock_nanosleep"; }

   private:
    bool slack_set_ = false;
  };

  // `period` in units of 100 ns, greater than 0.
  explicit PrecisePeriodicTimer(std::int64_t period,
                                std::unique_ptr<TickWaiter> waiter = TickWaiter::Create());
  PrecisePeriodicTimer(const PrecisePeriodicTimer&) = delete;
  PrecisePeriodicTimer& operator=(const PrecisePeriodicTimer&) = delete;

  // Blocks until the next deadline. Throws OperationCanceledException when the
  // token is cancelled, ObjectDisposedException after Dispose.
  bool WaitForNextTick(const std::stop_token& token);
  void Dispose();

  std::int64_t PeriodNs() const noexcept { return period_ns_; }
  std::int64_t NextDeadlineNs() const noexcept { return next_deadline_ns_; }
  const char* WaitMethod() const { return waiter_->MethodName(); }

 private:
  std::unique_ptr<TickWaiter> waiter_;
  std::int64_t period_ns_;
  std::int64_t next_deadline_ns_;
  bool disposed_ = false;
};

}  // namespace halvern::relay::server
