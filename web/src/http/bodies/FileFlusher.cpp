/*
 * Flushes files and folders through a flusher that callers can replace, with fsync behind the
 * shared one.
 */
#include "halvern/web/http/FileFlusher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace halvern::relay::web {

namespace {

class SystemFlusher final : public FileFlusher {
 public:
  int Flush(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }
};

}  // namespace

FileFlusher& SystemFileFlusher() noexcept {
  static SystemFlusher flusher;
  return flusher;
}

bool FlushFolder(const std::filesystem::path& folder, FileFlusher& flusher) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // A rename in a folder is sure to outlast a power cut only once the folder itself is flushed.
  const bool flushed = flusher.Flush(fd) == 0;
  ::close(fd);
  return flushed;
}

}  // namespace halvern::relay::web
