#pragma once
// An upload's body on its way to the file it will replace: a temporary file
// made beside that file (`<file>.upload-XXXXXX`: the same folder, so the
// same file system, and a name `RemoveLeftovers` knows after a crash), its
// room claimed from the file system when it is made, written as the body
// arrives, then flushed (`Sync`) and renamed over its target with the
// folder flushed (`MoveOverTarget`), so a reader of the target sees the old
// file or the new one whole. One that is not moved is removed when it is
// destroyed: a cut, refused or failed upload leaves nothing behind.
// Threads: one at a time (the connection's while the body arrives, then the
// handler's); no locks.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace halvern::relay::web {

class UploadFile {
 public:
  // Makes the temporary file beside `target` (whose folder must exist) with
  // room for `bytes`, claimed where the file system can (no room: `ec` is
  // `no_space_on_device`). None, with `ec` set, when it cannot be made.
  static std::unique_ptr<UploadFile> Create(const std::filesystem::path& target, std::uint64_t bytes,
                                            std::error_code& ec);
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  // Appends `bytes`; false on a write error or past the room it was made
  // with (nothing of them written then counts).
  bool Write(std::string_view bytes) noexcept;
  std::uint64_t Size() const noexcept { return size_; }
  std::uint64_t Room() const noexcept { return room_; }
  const std::filesystem::path& Target() const noexcept { return target_; }
  const std::filesystem::path& Path() const noexcept { return path_; }

  // Gives back the room claimed past what was written and flushes the
  // file to disk. Throws IOException.
  void Sync();
  // Renames the file over its target and flushes the folder; from then on
  // the file is the target's and is not removed. Throws IOException: when
  // the rename fails (the file is then removed when destroyed), or the
  // folder's flush does (the target replaced, but maybe not for good).
  void MoveOverTarget();

  // Whether `name` is one of these files' names.
  static bool IsUploadName(std::string_view name) noexcept;
  // Removes the upload files a stop or crash left in `folder` (not in its
  // subfolders): how many.
  static std::size_t RemoveLeftovers(const std::filesystem::path& folder);

 private:
  UploadFile(int fd, std::filesystem::path path, std::filesystem::path target, std::uint64_t room);

  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path target_;
  std::uint64_t room_ = 0;
  std::uint64_t size_ = 0;
  bool moved_ = false;
};

}  // namespace halvern::relay::web
