#pragma once
// Waits for a child process to end, within a time limit, so a test never
// waits on a program that hangs (in its stop, say): past the limit the
// child and its process group, when it leads one, are killed (SIGKILL)
// and reaped. Any thread; the child is the caller's.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace halvern::testsupport {

// True when `pid` ended within `limit` (its wait status in `status`);
// false when it was killed at the limit, or is no child of this process.
inline bool WaitForChild(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
  int ended = 0;
  for (const auto end = std::chrono::steady_clock::now() + limit;;) {
    const pid_t reaped = ::waitpid(pid, &ended, WNOHANG);
    if (reaped == pid) break;
    if (reaped < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &ended, 0) < 0 && errno == EINTR) {
      }
      if (status) *status = ended;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status) *status = ended;
  return true;
}

}  // namespace halvern::testsupport
