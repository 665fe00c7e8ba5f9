#pragma once
// Runs a shell command line (an external program: curl, node, mono,
// python...) as a child with a time limit, so a test never waits on one for
// ever: past the limit the child's process group is killed (SIGKILL) and
// reaped (`WaitForChild`). Its standard output is collected (its error stream too where the
// command line sends it there); its input is /dev/null. The child starts in
// a process group of its own with SIGPIPE at its default, whatever the test
// process ignores. No shared state: any thread, one command per call.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "ChildWait.hpp"

extern char** environ;

namespace halvern::testsupport {

struct CommandResult {
  int status = -1;         // the exit status; -1: it did not exit by itself (killed, or never started)
  bool timed_out = false;  // it was killed at the time limit
  std::string output;      // what it wrote to its standard output
  bool Succeeded() const { return status == 0; }
};

inline CommandResult RunCommand(const std::string& command, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  CommandResult result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::string shell = "/bin/sh", flag = "-c", line = command;
  char* argv[] = {shell.data(), flag.data(), line.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return result;
  }
  const auto end = Clock::now() + limit;
  const auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
  };
  // Its output until it closes it, then its exit, both within the limit.
  for (char buffer[4096];;) {
    pollfd ready{out[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, left_ms());
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0 && Clock::now() >= end) {
      result.timed_out = true;
      break;
    }
    if (polled <= 0) continue;
    const auto n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // The child not yet reaped, its group is still its own to kill.
  if (result.timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  if (!WaitForChild(pid, std::max(left, std::chrono::milliseconds(0)), &status) || result.timed_out) {
    result.timed_out = true;
    return result;
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace halvern::testsupport
