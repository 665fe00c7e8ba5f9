#pragma once
// Starts a server program as a child process on a port drawn free, and
// again on another drawn port when the child lost its port to another
// process (a parallel test) before it bound it: such a start logs
// "Failed to start server on port" and would run without its game socket,
// or, when the web host's TCP side was taken, ends at once. The start
// counts once the child's output shows the caller's ready text; a start
// that lost its port is stopped (SIGTERM) and reaped before the next. One
// test thread.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "FreePorts.hpp"

namespace halvern::testsupport {

struct ChildOnFreePort {
  pid_t pid = -1;  // -1: no start got ready in time (the last was killed) or none could be spawned
  int port = 0;
  int lost_ports = 0;  // starts whose port another process took first
};

// `spawn(port)` starts the child with that port; `output()` reads what it
// wrote so far (its console; its error stream too where it says why it
// ended). `first_port`, when not 0, is the first start's port instead of a
// drawn one.
inline ChildOnFreePort StartOnFreePort(const std::function<pid_t(int port)>& spawn,
                                       const std::function<std::string()>& output, std::string_view ready,
                                       int first_port = 0,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  static constexpr std::string_view kLost[] = {"Failed to start server on port",
                                               "The web server cannot listen on TCP port"};
  ChildOnFreePort child;
  for (int attempt = 0; attempt < 5; ++attempt) {
    child.port = attempt == 0 && first_port != 0 ? first_port : FreeTcpAndUdpPort();
    const pid_t pid = spawn(child.port);
    if (pid <= 0) return child;  // no child to wait for, nor to signal
    enum class Seen { Nothing, Ready, Lost } seen = Seen::Nothing;
    for (auto end = std::chrono::steady_clock::now() + limit;
         seen == Seen::Nothing && std::chrono::steady_clock::now() < end;) {
      const std::string text = output();
      for (std::string_view lost : kLost)
        if (text.find(lost) != std::string::npos) seen = Seen::Lost;
      if (seen == Seen::Nothing && text.find(ready) != std::string::npos) seen = Seen::Ready;
      if (seen == Seen::Nothing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (seen == Seen::Ready) {
      child.pid = pid;
      return child;
    }
    kill(pid, seen == Seen::Lost ? SIGTERM : SIGKILL);
    waitpid(pid, nullptr, 0);
    if (seen == Seen::Nothing) return child;
    ++child.lost_ports;
  }
  return child;
}

}  // namespace halvern::testsupport
