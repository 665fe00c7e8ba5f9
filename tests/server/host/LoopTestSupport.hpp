#pragma once
// Helpers of the loop tests: the calling thread's OS name and a bounded wait.
#include <pthread.h>

#include <chrono>
#include <string>
#include <thread>

#include "halvern/server/host/ServerLoop.hpp"

namespace halvern::relay::server::test {

// The loop thread's name as the OS keeps it (15 characters).
inline const std::string kLoopOsName = std::string(kLoopThreadName).substr(0, 15);

inline std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

template <class F>
bool WaitUntil(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace halvern::relay::server::test
