#pragma once
// A folder whose files go to clients: the panel (wwwroot), the server card
// (branding/card) and the client content (modloader/, mods/<mod>/client/,
// mods/<mod>/). A file is taken only once it is open: links are followed, and
// the real path of the opened descriptor (/proc/self/fd) must lie inside the
// folder's real path, so a link, or a parent folder swapped for one, that
// leads out of the folder is refused whatever the path text says. Only
// regular files are taken; the open does not block on a FIFO. No state but
// the folder's path; any thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "halvern/web/http/OpenedFile.hpp"

namespace halvern::relay::web {

class ServedFolder {
 public:
  explicit ServedFolder(std::filesystem::path folder);

  const std::filesystem::path& Path() const noexcept { return folder_; }

  enum class Refusal { None, Missing, NotRegular, Outside };
  // `path` is relative to the folder, or absolute. Null when the file is
  // missing, not a regular file, or resolves outside the folder (`refusal`
  // tells which).
  std::shared_ptr<const OpenedFile> Open(const std::filesystem::path& path, Refusal* refusal = nullptr) const;

  // The folder's real path (links resolved), or none when it does not exist.
  std::optional<std::string> RealPath() const;
  // Whether a real path lies strictly inside the real folder `real_folder`.
  static bool IsInside(std::string_view real_path, std::string_view real_folder);

 private:
  std::filesystem::path folder_;
};

}  // namespace halvern::relay::web
