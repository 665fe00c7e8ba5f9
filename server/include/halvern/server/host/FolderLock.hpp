#pragma once
// One server per folder: an exclusive lock on a lock file in the folder,
// held until the lock is released (the process ends at the latest). The
// holder's process id is written into the file so that a refusal can name
// it. The locks are of open files (flock), so two servers of one process
// exclude each other too. Start-up thread only.
//
// The run folder: "server.lock" in the data folder beside the program (the
// web database, the session key and the server's identity live there). A
// second server started in the same folder would run on the same database
// and saves, and both would save on stop.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::host {

class FolderLock {
 public:
  // Makes the text of a refusal from the holder: "process 123", or "its
  // process id unknown".
  using Refusal = std::function<std::string(const std::string& holder)>;

  // Creates the folder when missing and locks `file_name` in it. Throws
  // InvalidOperationException with `refusal`'s text when another holds it,
  // and IOException naming the path and the system's reason when the
  // folder cannot be made or the lock file opened.
  static FolderLock Acquire(const std::filesystem::path& folder, std::string_view file_name,
                            const Refusal& refusal);
  // The run folder's lock, "server.lock" in `data_folder`.
  static FolderLock AcquireRunFolder(const std::filesystem::path& data_folder);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();  // releases the lock

  const std::filesystem::path& Path() const noexcept { return path_; }

 private:
  FolderLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace halvern::relay::server::host
