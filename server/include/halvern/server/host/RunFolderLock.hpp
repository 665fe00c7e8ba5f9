#pragma once
// One server per run folder: an exclusive lock on "server.lock" in the data
// folder beside the program (the web database, the session key and the
// server's identity live there), held until the process ends. A second
// server started in the same folder would run on the same database and
// saves, and both would save on stop. The holder's process id is written
// into the file so that the refusal can name it. Start-up thread only.
#include <filesystem>
#include <optional>
#include <string>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::host {

class RunFolderLock {
 public:
  // Creates the folder when missing and locks it. Throws
  // InvalidOperationException naming the folder and the other process when
  // it is locked, and IOException naming the path and the system's reason
  // when the lock file cannot be opened.
  static RunFolderLock Acquire(const std::filesystem::path& data_folder);

  RunFolderLock(RunFolderLock&& other) noexcept;
  RunFolderLock& operator=(RunFolderLock&& other) noexcept;
  RunFolderLock(const RunFolderLock&) = delete;
  RunFolderLock& operator=(const RunFolderLock&) = delete;
  ~RunFolderLock();  // releases the lock

  const std::filesystem::path& Path() const noexcept { return path_; }

 private:
  RunFolderLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace halvern::relay::server::host
