#pragma once
// How an upload and the saves it replaces are put on the storage device:
// an fsync of a file, and of a folder after an entry in it was made,
// renamed or removed. The system's by default; a stand-in sees which files
// and folders were flushed and when (the tests of the save routes). No
// state; any thread.
#include <filesystem>

namespace halvern::relay::web {

class FileFlusher {
 public:
  virtual ~FileFlusher() = default;
  // fsync(fd): 0, or the errno of the failure.
  virtual int Flush(int fd) = 0;
};

// The system's fsync.
FileFlusher& SystemFileFlusher() noexcept;

// Flushes `folder`'s entries through `flusher`: false when it cannot be
// opened or flushed.
bool FlushFolder(const std::filesystem::path& folder, FileFlusher& flusher = SystemFileFlusher());

}  // namespace halvern::relay::web
