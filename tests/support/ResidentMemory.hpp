#pragma once
// The process's resident set, from /proc/self/statm (-1 when it cannot be
// read). Any thread.
#include <cstdio>

#include <unistd.h>

namespace halvern::testsupport {

inline double ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0, resident = 0;
  const int read = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  if (read != 2) return -1;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

inline double ResidentMiB() {
  const double bytes = ResidentBytes();
  return bytes < 0 ? -1 : bytes / (1024.0 * 1024.0);
}

}  // namespace halvern::testsupport
