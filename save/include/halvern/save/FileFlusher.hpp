#pragma once
// How the file save store puts what it wrote on the storage device: an fsync
// of one file or directory, or a syncfs of the whole file system a
// descriptor is on. The system's calls by default; a stand-in shows which
// files and file systems were flushed, or holds a flush as a slow disk
// would. Called only from the store's caller (the save writer); no state.
#include <memory>

namespace halvern::relay::server::save {

class IFileFlusher {
 public:
  virtual ~IFileFlusher() = default;
  // fsync(fd): 0, or the errno of the failure.
  virtual int FlushFile(int fd) = 0;
  // syncfs(fd): every file of fd's file system; 0, or the errno. Reports the
  // writeback errors since fd was opened.
  virtual int FlushFileSystem(int fd) = 0;
};

// The system's fsync and syncfs.
std::shared_ptr<IFileFlusher> SystemFileFlusher();

}  // namespace halvern::relay::server::save
