/*
 * Takes the folder lock on the save root when the object is constructed and holds it as a member,
 * with a message that tells the operator who holds the folder if it is taken.
 */
#include "halvern/save/SaveRootLock.hpp"

namespace halvern::relay::server::save {

namespace {
std::filesystem::path RootOf(const SaveOptions& options) {
  return options.RootPath.empty() ? std::filesystem::path(".") : std::filesystem::path(options.RootPath);
}

host::FolderLock Lock(const SaveOptions& options) {
  const auto root = RootOf(options);
  std::error_code ec;
  // The absolute path serves the message only; the lock is taken on the root as configured, which
  // is also shown if resolving fails.
  auto shown = std::filesystem::absolute(root, ec).lexically_normal();
  if (ec) shown = root;
  return host::FolderLock::Acquire(root, SaveRootLock::kFileName, [&](const std::string& holder) {
    return "Another server (" + holder + ") saves into '" + shown.string() +
           "' (\"Save:RootPath\"); stop it first, or give this server a save folder of its own";
  });
}
}  // namespace

SaveRootLock::SaveRootLock(const SaveOptions& options) : lock_(Lock(options)) {}

}  // namespace halvern::relay::server::save
