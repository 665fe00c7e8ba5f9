/*
 * Opens files for sending and refuses whatever does not really lie in the served folder. Open
 * takes an opening slot, opens the file, checks its kind and its real path, and then hands the
 * descriptor to the shared table of opened files. The reason for a refusal goes back through an
 * optional out parameter.
 */
#include "halvern/web/pipeline/ServedFolder.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "halvern/web/http/OpenedFileTable.hpp"

namespace halvern::relay::web {

namespace {

// The path the kernel holds for an open descriptor; none when unknown (no
// /proc) or when the file was removed after it was opened.
std::optional<std::string> DescriptorPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX];
  const auto n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink adds no terminator and cuts silently, so a completely filled buffer may hold a
  // shortened path and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  std::string path(buffer, static_cast<std::size_t>(n));
  if (path.empty() || path.front() != '/') return std::nullopt;
  return path;
}

}  // namespace

ServedFolder::ServedFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::optional<std::string> ServedFolder::RealPath() const {
  char buffer[PATH_MAX];
  if (!::realpath(folder_.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

// Both paths must be resolved already. The separator check keeps siblings out: for "/srv/www", the
// path "/srv/wwwx/a" has 'x' where '/' must stand. The folder itself is not inside. "/" is handled
// apart because it already ends in the separator.
bool ServedFolder::IsInside(std::string_view real_path, std::string_view real_folder) {
  if (real_folder == "/") return real_path.size() > 1 && real_path.front() == '/';
  return real_path.size() > real_folder.size() + 1 &&
         real_path.substr(0, real_folder.size()) == real_folder && real_path[real_folder.size()] == '/';
}

std::shared_ptr<const OpenedFile> ServedFolder::Open(const std::filesystem::path& path, Refusal* refusal,
                                                     const std::shared_ptr<AnswerProgress>& answer) const {
  auto refuse = [&](Refusal why) -> std::shared_ptr<const OpenedFile> {
    if (refusal) *refusal = why;
    return nullptr;
  };
  if (refusal) *refusal = Refusal::None;
  const auto full = path.is_absolute() ? path : folder_ / path;
  auto& table = OpenedFileTable::Served();
  auto opening = table.BeginOpen();
  if (!opening) return refuse(Refusal::Busy);
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the kind is checked only
  // afterwards.
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return refuse(errno == EMFILE || errno == ENFILE || errno == ENOMEM ? Refusal::Busy : Refusal::Missing);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse(Refusal::NotRegular);
  }
  // The descriptor's path is judged, not the requested one, so a link changed after the open
  // cannot make the check look at another file. A link leading out of the folder ends as Outside.
  auto real_file = DescriptorPath(fd);
  auto real_folder = RealPath();
  if (!real_file || !real_folder || !IsInside(*real_file, *real_folder)) {
    ::close(fd);
    return refuse(Refusal::Outside);
  }
  // Reads from here on block as usual (the descriptor is a regular file).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto file = table.Share(fd, st, std::move(*real_file), answer);
  return file ? file : refuse(Refusal::Busy);
}

}  // namespace halvern::relay::web
