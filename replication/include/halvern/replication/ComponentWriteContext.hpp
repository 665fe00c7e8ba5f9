#pragma once
// The per-thread state the generated component code reads on every change.
#include <cstdint>

#include "halvern/replication/IChangeTrackingStore.hpp"

namespace halvern::api::multiplayer {

struct ComponentWriteContext {
  IChangeTrackingStore* ChangeTracking = nullptr;
  std::uint32_t CurrentTime = 0;
  std::uint32_t LastObserved = 0;
  bool FromApi = false;

  friend bool operator==(const ComponentWriteContext&, const ComponentWriteContext&) = default;

  class RestoreHandle;

  // A copy of the calling thread's context.
  static ComponentWriteContext Current() noexcept;
  // The calling thread's context without a copy (hot paths).
  static const ComponentWriteContext& CurrentRef() noexcept;

  // Throws ArgumentOutOfRangeException("lastObserved") when last_observed >
  // current_time, before the context changes.
  [[nodiscard]] static RestoreHandle EnterServerApplyDelta(std::uint32_t current_time,
                                                           std::uint32_t last_observed,
                                                           IChangeTrackingStore* change_tracking);

 private:
  friend struct ComponentWriteContextTestAccess;  // tests set FromApi, which no server path does
  static ComponentWriteContext& Mutable() noexcept;
};

// Puts the context it found back when destroyed (or disposed), so a failure
// inside an apply leaves the thread as it was.
class ComponentWriteContext::RestoreHandle {
 public:
  RestoreHandle(const RestoreHandle&) = delete;
  RestoreHandle& operator=(const RestoreHandle&) = delete;
  RestoreHandle(RestoreHandle&& other) noexcept : previous_(other.previous_), noop_(other.noop_) {
    other.noop_ = true;
  }
  ~RestoreHandle() { Dispose(); }
  void Dispose() noexcept {
    if (noop_) return;
    Mutable() = previous_;
    noop_ = true;
  }

 private:
  friend struct ComponentWriteContext;
  friend struct ComponentWriteContextTestAccess;
  RestoreHandle(const ComponentWriteContext& previous, bool noop) : previous_(previous), noop_(noop) {}
  ComponentWriteContext previous_;
  bool noop_;
};

namespace detail {
inline thread_local ComponentWriteContext tls_write_context{};
}

inline ComponentWriteContext& ComponentWriteContext::Mutable() noexcept { return detail::tls_write_context; }
inline const ComponentWriteContext& ComponentWriteContext::CurrentRef() noexcept {
  return detail::tls_write_context;
}
inline ComponentWriteContext ComponentWriteContext::Current() noexcept { return detail::tls_write_context; }

}  // namespace halvern::api::multiplayer
