/*
 * Queues callbacks from any thread and runs them on the one thread that pumps. Post adds to
 * queued_ under the mutex, and Pump takes the whole queue and runs it with this context installed
 * as the thread's current one. The first Start or Pump binds the context to its thread, and a call
 * from another thread throws.
 */
#include "halvern/api/PumpedSynchronizationContext.hpp"

#include <string>

#include "halvern/native/Errors.hpp"

namespace halvern::api {
namespace {

// Each thread has its own current context, held as a plain pointer that does not own it.
thread_local SynchronizationContext* t_current = nullptr;

// Installs a context for a scope and restores the previous one on every way out.
class ContextScope {
 public:
  explicit ContextScope(SynchronizationContext* context) : previous_(SynchronizationContext::Current()) {
    SynchronizationContext::SetSynchronizationContext(context);
  }
  ~ContextScope() { SynchronizationContext::SetSynchronizationContext(previous_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  SynchronizationContext* previous_;
};

}  // namespace

SynchronizationContext* SynchronizationContext::Current() noexcept { return t_current; }
void SynchronizationContext::SetSynchronizationContext(SynchronizationContext* context) noexcept {
  t_current = context;
}

PumpedSynchronizationContext::PumpedSynchronizationContext(logging::Logger logger)
    : logger_(std::move(logger)) {}

void PumpedSynchronizationContext::Post(Callback callback) {
  if (!callback) throw ArgumentNullException("d");
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(callback));
}

// Does not wait: the callback is queued as by Post and runs in a later Pump.
void PumpedSynchronizationContext::Send(Callback callback) { Post(std::move(callback)); }

void PumpedSynchronizationContext::BindPumpThread() {
  const int current = CurrentThread().number;
  int bound = 0;
  // Zero means unbound. If thread 3 pumps first, 3 is stored; its next call fails the exchange,
  // which loads 3 into bound and matches current. Thread 5 also gets 3 and throws.
  if (pump_thread_.compare_exchange_strong(bound, current, std::memory_order_acq_rel) || bound == current)
    return;
  throw InvalidOperationException("This context is already pumped by thread " + std::to_string(bound) +
                                  " and must be pumped by exactly one thread; " + "thread " +
                                  std::to_string(current) +
                                  " tried to pump it too. Create a separate context for that thread.");
}

void PumpedSynchronizationContext::Start(const std::function<void()>& action) {
  if (!action) throw ArgumentNullException("action");
  BindPumpThread();
  ContextScope scope(this);
  action();
}

void PumpedSynchronizationContext::Pump() {
  BindPumpThread();
  // A local batch keeps a callback that pumps again from disturbing this run.
  std::vector<Callback> batch;
  {
    std::lock_guard lock(mutex_);
    if (queued_.empty()) return;
    batch.swap(queued_);
    // Gives the queue the buffer kept from an earlier run, so posting need not allocate again.
    queued_.swap(spare_);
  }
  ContextScope scope(this);
  // A failing callback is logged and the rest still run. Callbacks posted meanwhile land in
  // queued_ and wait for the next Pump.
  for (auto& callback : batch) {
    try {
      callback();
    } catch (const std::exception& ex) {
      logger_.Error(ex, "Unhandled exception in a callback of the pumped synchronization context");
    } catch (...) {
      logger_.Error("Unhandled non-standard exception in a callback of the pumped synchronization context");
    }
  }
  // Destroys the callbacks before the lock is taken, since a captured object's destructor might
  // post and would then deadlock.
  batch.clear();
  std::lock_guard lock(mutex_);
  // A nested Pump may have stored a buffer already, so the larger one is kept.
  if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
}

}  // namespace halvern::api
