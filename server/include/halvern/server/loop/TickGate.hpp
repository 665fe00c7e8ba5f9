#pragma once
// The gate a stop waits at for the tick in progress; the loop thread's
// outermost lock.
#include <mutex>

#include "halvern/native/RankedMutex.hpp"

namespace halvern::relay::server {

// Lets a stop on another thread wait for the tick in progress: the loop
// holds the gate through each tick; Close waits for that tick and keeps any
// further tick from starting. Outermost lock of the loop thread.
class TickGate {
 public:
  // False once closed; otherwise returns with the gate held.
  bool Enter();
  void Leave();
  void Close();
  void Reopen();
  bool IsClosed() const;

 private:
  mutable native::RankedMutex mutex_{native::LockRank::kTickGate};
  bool closed_ = false;
};

}  // namespace halvern::relay::server
