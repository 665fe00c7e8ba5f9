#pragma once
// The process's resident set, from /proc/self/statm (-1 when it cannot be
// read). Any thread. Read without allocating, so a watch that samples it
// often adds nothing to what it measures (under AddressSanitizer every
// freed block stays resident a while).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace halvern::testsupport {

inline double ResidentBytes() {
  char text[128];
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const auto n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  char* end = nullptr;
  std::strtol(text, &end, 10);  // the size; the resident set follows
  if (end == text) return -1;
  const char* resident_at = end;
  const long resident = std::strtol(resident_at, &end, 10);
  if (end == resident_at) return -1;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

inline double ResidentMiB() {
  const double bytes = ResidentBytes();
  return bytes < 0 ? -1 : bytes / (1024.0 * 1024.0);
}

}  // namespace halvern::testsupport
