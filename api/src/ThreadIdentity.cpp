/*
 * Gives threads small numbers and optional names for use in checks and messages. A number is
 * assigned on a thread's first CurrentThread call, and names are kept by number under a mutex.
 */
#include "halvern/api/ThreadIdentity.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace halvern::api {
namespace {

// Starts at 1 because 0 marks a thread without a number.
std::atomic<int> g_next_number{1};
thread_local int t_number = 0;

struct Names {
  std::mutex mutex;
  std::unordered_map<int, std::string> by_number;
};
Names& ThreadNames() {
  static Names names;
  return names;
}

}  // namespace

ThreadRef CurrentThread() noexcept {
  if (t_number == 0) t_number = g_next_number.fetch_add(1, std::memory_order_relaxed);
  return ThreadRef{t_number};
}

void SetCurrentThreadName(std::string_view name) {
  // Linux allows 15 bytes plus the terminator and rejects longer names; the map below keeps the
  // full one.
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
  auto& names = ThreadNames();
  std::lock_guard lock(names.mutex);
  names.by_number[CurrentThread().number] = std::string(name);
}

std::string DescribeThread(ThreadRef thread) {
  if (!thread) return "none";
  auto& names = ThreadNames();
  std::lock_guard lock(names.mutex);
  auto it = names.by_number.find(thread.number);
  if (it == names.by_number.end()) return std::to_string(thread.number);
  return std::to_string(thread.number) + " '" + it->second + "'";
}

}  // namespace halvern::api
