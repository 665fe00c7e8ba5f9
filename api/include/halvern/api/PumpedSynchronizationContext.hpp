#pragma once
// A synchronization context that runs its callbacks only when its one pump
// thread pumps it (the server loop pumps it once per tick).
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "halvern/api/SynchronizationContext.hpp"
#include "halvern/api/ThreadIdentity.hpp"
#include "halvern/logging/Log.hpp"

namespace halvern::api {

class PumpedSynchronizationContext final : public SynchronizationContext {
 public:
  explicit PumpedSynchronizationContext(logging::Logger logger);

  // Posted and sent callbacks are both queued for the next pump.
  void Post(Callback callback) override;
  void Send(Callback callback) override;

  // Binds the calling thread as the only pump thread, installs this context
  // as its current one, runs action and puts the previous context back.
  void Start(const std::function<void()>& action);
  // On the pump thread: runs the callbacks queued before this call, oldest
  // first, with this context installed. One that throws is logged and dropped.
  void Pump();

  ThreadRef PumpThread() const noexcept { return ThreadRef{pump_thread_.load(std::memory_order_acquire)}; }

 private:
  // The first thread to start or pump binds; any other thread is refused.
  void BindPumpThread();

  logging::Logger logger_;
  std::atomic<int> pump_thread_{0};
  std::mutex mutex_;
  std::vector<Callback> queued_;
  std::vector<Callback> spare_;  // an emptied batch, kept to reuse its capacity
};

}  // namespace halvern::api
