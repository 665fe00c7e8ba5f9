#pragma once
// System calls made by this process's threads, counted by the kernel at each
// entry (the raw_syscalls:sys_enter tracepoint, one perf counter per thread
// alive when the count is made; a thread begun later is not counted, and
// child processes never are). Needs tracefs mounted and the right to open a
// tracepoint counter (root, or kernel.perf_event_paranoid -1); without them
// `Available` is false and `Why` says what was missing.
// Threads: made and read from one thread; the counted threads run freely.
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvern::bench {

class SyscallCount {
 public:
  SyscallCount() {
    const auto id = TracepointId();
    if (id < 0) {
      why_ = "no raw_syscalls:sys_enter tracepoint (tracefs not mounted?)";
      return;
    }
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<std::uint64_t>(id);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const auto tid = std::stoi(task.path().filename().string());
      const auto fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
      if (fd < 0) {
        why_ = std::string("perf_event_open: ") + std::strerror(errno);
        Close();
        return;
      }
      fds_.push_back(fd);
    }
  }
  ~SyscallCount() { Close(); }
  SyscallCount(const SyscallCount&) = delete;
  SyscallCount& operator=(const SyscallCount&) = delete;

  bool Available() const { return !fds_.empty(); }
  const std::string& Why() const { return why_; }
  // Calls so far, of all the counted threads.
  std::uint64_t Read() const {
    std::uint64_t total = 0;
    for (const int fd : fds_) {
      std::uint64_t n = 0;
      if (::read(fd, &n, sizeof n) == sizeof n) total += n;
    }
    return total;
  }

 private:
  static long TracepointId() {
    for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream in(std::string(root) + "/events/raw_syscalls/sys_enter/id");
      long id = -1;
      if (in >> id) return id;
    }
    return -1;
  }
  void Close() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

  std::vector<int> fds_;
  std::string why_;
};

}  // namespace halvern::bench
