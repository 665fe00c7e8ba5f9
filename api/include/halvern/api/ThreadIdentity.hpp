#pragma once
// Small process-wide thread numbers (1, 2, ...), stable for a thread's life,
// used where a thread is named in checks and messages.
#include <string>
#include <string_view>

namespace halvern::api {

struct ThreadRef {
  int number = 0;  // 0: no thread
  explicit operator bool() const noexcept { return number != 0; }
  friend bool operator==(ThreadRef, ThreadRef) noexcept = default;
};

// The calling thread.
ThreadRef CurrentThread() noexcept;
// Names the calling thread (also for the OS, first 15 bytes) for messages.
void SetCurrentThreadName(std::string_view name);
// "<number>" or "<number> '<name>'" for a named thread; "none" for no thread.
std::string DescribeThread(ThreadRef thread);

}  // namespace halvern::api
