/*
 * Lets a stopping thread shut out further ticks and wait for the current one, by holding one mutex
 * from a successful Enter until Leave.
 */
#include "halvern/server/loop/TickGate.hpp"

namespace halvern::relay::server {

// Pair true with Leave on the same thread; false holds nothing.
bool TickGate::Enter() {
  mutex_.lock();
  if (closed_) {
    mutex_.unlock();
    return false;
  }
  return true;
}

void TickGate::Leave() { mutex_.unlock(); }

void TickGate::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void TickGate::Reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

bool TickGate::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace halvern::relay::server
