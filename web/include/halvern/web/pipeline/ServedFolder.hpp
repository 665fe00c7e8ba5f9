#pragma once
// A folder whose files go to clients: the panel (wwwroot), the server card
// (branding/card) and the client content (modloader/, mods/<mod>/client/,
// mods/<mod>/). A file is taken only once it is open: links are followed, and
// the real path of the opened descriptor (/proc/self/fd) must lie inside the
// folder's real path, so a link, or a parent folder swapped for one, that
// leads out of the folder is refused whatever the path text says. Only
// regular files are taken; the open does not block on a FIFO. Its
// descriptor comes from the bounded table of served files
// (`OpenedFileTable::Served`), shared by every answer of the same file and
// charged to no caller: a file that exists but finds no descriptor (the
// table full with nothing to take for room, or the process out of them:
// EMFILE, ENFILE, ENOMEM) is `Busy`, for a 503 with Retry-After, never a
// 404. No state but the folder's path; any thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "halvern/web/http/OpenedFile.hpp"

namespace halvern::relay::web {

class AnswerProgress;

class ServedFolder {
 public:
  explicit ServedFolder(std::filesystem::path folder);

  const std::filesystem::path& Path() const noexcept { return folder_; }

  enum class Refusal { None, Missing, NotRegular, Outside, Busy };
  // `path` is relative to the folder, or absolute; held for `answer` (none:
  // a look, never taken for room) until the last copy goes. Null when the
  // file is missing, not a regular file, resolves outside the folder, or
  // no descriptor could be had for it (`refusal` tells which).
  std::shared_ptr<const OpenedFile> Open(const std::filesystem::path& path, Refusal* refusal = nullptr,
                                         const std::shared_ptr<AnswerProgress>& answer = {}) const;

  // The folder's real path (links resolved), or none when it does not exist.
  std::optional<std::string> RealPath() const;
  // Whether a real path lies strictly inside the real folder `real_folder`.
  static bool IsInside(std::string_view real_path, std::string_view real_folder);

 private:
  std::filesystem::path folder_;
};

}  // namespace halvern::relay::web
