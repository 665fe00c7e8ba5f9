/*
 * Flushes a single file or its whole file system through the operating system, returning 0 or the
 * errno; callers share one flusher, created on first use.
 */
#include "halvern/save/FileFlusher.hpp"

#include <unistd.h>

#include <cerrno>

namespace halvern::relay::server::save {

namespace {

class SystemFlusher final : public IFileFlusher {
 public:
  int FlushFile(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }
  int FlushFileSystem(int fd) override { return ::syncfs(fd) == 0 ? 0 : errno; }
};

}  // namespace

std::shared_ptr<IFileFlusher> SystemFileFlusher() {
  static const auto flusher = std::make_shared<SystemFlusher>();
  return flusher;
}

}  // namespace halvern::relay::server::save
