#pragma once
// Private to the network server: how deep this thread holds the two network
// locks, and the kicks asked for meanwhile. They run when the thread releases
// its last hold, outside every lock (the lock order and the inline-disconnect
// rule are the contract in RelayServer.hpp).
#include <functional>
#include <mutex>
#include <vector>

#include "halvern/native/RankedMutex.hpp"

namespace halvern::relay::server::detail {

inline thread_local int t_state_depth = 0;
inline thread_local int t_connection_depth = 0;  // ConnectionLock held (it is not recursive)
inline thread_local std::vector<std::function<void()>> t_deferred;

// Runs the deferred kicks once neither lock is held on this thread.
void RunDeferred();

inline bool HoldsNetworkLock() noexcept { return t_state_depth > 0 || t_connection_depth > 0; }

// Holds ConnectionLock and counts the hold.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(native::RankedMutex& m) : lock_(m) { ++t_connection_depth; }
  ~ConnectionGuard() {
    lock_.unlock();
    --t_connection_depth;
    RunDeferred();
  }
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

 private:
  std::unique_lock<native::RankedMutex> lock_;
};

}  // namespace halvern::relay::server::detail
