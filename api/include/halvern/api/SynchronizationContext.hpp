#pragma once
// Where continuations of asynchronous work go back to: each thread may have
// one current context; code that resumes work posts it there.
#include <functional>

namespace halvern::api {

class SynchronizationContext {
 public:
  using Callback = std::function<void()>;

  virtual ~SynchronizationContext() = default;
  // Queues the callback.
  virtual void Post(Callback callback) = 0;
  virtual void Send(Callback callback) = 0;

  // The calling thread's context, or null.
  static SynchronizationContext* Current() noexcept;
  static void SetSynchronizationContext(SynchronizationContext* context) noexcept;
};

}  // namespace halvern::api
