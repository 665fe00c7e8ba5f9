#pragma once
// CPU time of this process's threads by kind (the transport's logic and
// receive threads, the relay's fan-out workers, a load driver's pumps, the
// rest), read from
// /proc/self/task, so that a load run can say which threads a side spends
// its cores on. A thread that ends between two readings drops out of the
// second; load runs read while their threads stay. Any thread may call it.
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace halvern::bench {

struct ThreadCpu {
  static constexpr std::array<const char*, 5> kKinds = {"logic", "receive", "fanout", "pump", "other"};
  std::array<double, kKinds.size()> seconds{};

  static ThreadCpu Read() {
    ThreadCpu cpu;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return cpu;
    while (dirent* e = readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      char path[sizeof "/proc/self/task//stat" + sizeof e->d_name];
      std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
      std::FILE* f = std::fopen(path, "r");
      if (f == nullptr) continue;
      char line[512];
      const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
      std::fclose(f);
      line[n] = '\0';
      const char* open = std::strchr(line, '(');
      const char* close = std::strrchr(line, ')');
      if (open == nullptr || close == nullptr || close < open) continue;
      const std::string_view name(open + 1, static_cast<std::size_t>(close - open - 1));
      // After the name: state, then ten fields, then utime and stime.
      unsigned long long utime = 0, stime = 0;
      if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
          2)
        continue;
      cpu.seconds[KindOf(name)] += static_cast<double>(utime + stime) / tick;
    }
    closedir(tasks);
    return cpu;
  }

  ThreadCpu operator-(const ThreadCpu& before) const {
    ThreadCpu d;
    for (std::size_t i = 0; i < seconds.size(); ++i) d.seconds[i] = seconds[i] - before.seconds[i];
    return d;
  }
  ThreadCpu& operator+=(const ThreadCpu& other) {
    for (std::size_t i = 0; i < seconds.size(); ++i) seconds[i] += other.seconds[i];
    return *this;
  }

 private:
  static std::size_t KindOf(std::string_view name) {
    if (name == "LogicThread") return 0;
    if (name == "ReceiveThread") return 1;
    if (name == "relay-fanout") return 2;
    if (name == "LoadPump") return 3;
    return 4;
  }
};

}  // namespace halvern::bench
