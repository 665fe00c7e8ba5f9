#pragma once
// One server per save root: the lock file "save.lock" in Save:RootPath,
// taken before the file store first looks at the root (its recovery would
// otherwise finish or undo another server's commit) and held while the store
// lives. Two servers saving into one folder would each write global.sav as
// its own world and the next start would merge the two silently. Made once
// at start (an eager service); start-up thread only.
#include <filesystem>

#include "halvern/save/SaveOptions.hpp"
#include "halvern/server/host/FolderLock.hpp"
#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::server::save {

class SaveRootLock final : public host::IEagerService {
 public:
  static constexpr std::string_view kFileName = "save.lock";

  // Creates the root when missing and locks it. Throws
  // InvalidOperationException naming the root (as an absolute path) and the
  // other process when another server holds it, IOException when the root
  // cannot be made or the lock file opened.
  explicit SaveRootLock(const SaveOptions& options);

  const std::filesystem::path& Path() const noexcept { return lock_.Path(); }

 private:
  host::FolderLock lock_;
};

}  // namespace halvern::relay::server::save
