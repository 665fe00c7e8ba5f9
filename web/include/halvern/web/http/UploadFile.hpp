#pragma once
// An upload's body on its way to the file it will replace: a temporary file
// made beside that file (`<file>.upload-XXXXXX`: the same folder, so the
// same file system, and a name `RemoveLeftovers` knows after a crash), its
// room claimed from the file system when it is made, written as the body
// arrives, then flushed (`Sync`) and renamed over its target with the
// folder flushed (`MoveOverTarget`), so a reader of the target sees the old
// file or the new one whole. One that is not moved is removed when it is
// destroyed: a cut, refused or failed upload leaves nothing behind.
// What arrives is gathered into pieces of `kGatherBytes` (of a sixteenth
// of its room, when that is less) before it is written, however small the
// socket's reads or the peer's frames: the memory all uploads gather in is
// at most a sixteenth of what they hold of the disk budget, taken at the
// first piece gathered. `Sync` writes what is still gathered.
// Threads: one at a time (the connection's while the body arrives, then the
// handler's); no locks.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "halvern/web/http/FileFlusher.hpp"

namespace halvern::relay::web {

class UploadFile {
 public:
  // The pieces an upload is written in.
  static constexpr std::size_t kGatherBytes = 64 * 1024;

  // Makes the temporary file beside `target` (whose folder must exist) with
  // room for `bytes`, claimed where the file system can (no room: `ec` is
  // `no_space_on_device`). None, with `ec` set, when it cannot be made.
  static std::unique_ptr<UploadFile> Create(const std::filesystem::path& target, std::uint64_t bytes,
                                            std::error_code& ec);
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  // Appends `bytes` (gathered, or written with what was); false on a write
  // error or past the room it was made with (nothing of them written then
  // counts). Allocates only at the first piece it gathers.
  bool Write(std::string_view bytes) noexcept;
  std::uint64_t Size() const noexcept { return size_; }
  std::uint64_t Room() const noexcept { return room_; }
  const std::filesystem::path& Target() const noexcept { return target_; }
  const std::filesystem::path& Path() const noexcept { return path_; }

  // Writes what is gathered, gives back the room claimed past what was
  // written and flushes the file to disk through `flusher`. Throws
  // IOException.
  void Sync(FileFlusher& flusher = SystemFileFlusher());
  // Renames the file over its target and flushes the folder through
  // `flusher`; from then on the file is the target's and is not removed.
  // Throws IOException: when the rename fails (the file is then removed
  // when destroyed), or the folder's flush does (the target replaced, but
  // maybe not for good).
  void MoveOverTarget(FileFlusher& flusher = SystemFileFlusher());

  // Whether `name` is one of these files' names.
  static bool IsUploadName(std::string_view name) noexcept;
  // Removes the upload files a stop or crash left in `folder` (not in its
  // subfolders): how many.
  static std::size_t RemoveLeftovers(const std::filesystem::path& folder);

 private:
  UploadFile(int fd, std::filesystem::path path, std::filesystem::path target, std::uint64_t room);
  // Writes `gathered_` then `more` at the end of what is written.
  bool WriteOut(std::string_view more) noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path target_;
  std::uint64_t room_ = 0;
  std::uint64_t size_ = 0;     // written and gathered
  std::uint64_t written_ = 0;  // on the file
  std::string gathered_;
  std::size_t gather_ = 0;  // the most gathered before a write
  bool moved_ = false;
};

}  // namespace halvern::relay::web
