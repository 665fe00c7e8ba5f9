/*
 * Takes an upload into a temporary file beside its target, then renames it over the target. Create
 * claims the room, Write appends and gathers small pieces in memory, Sync writes out what is
 * gathered and flushes it, and MoveOverTarget renames. Sync has to come before MoveOverTarget,
 * which writes no gathered bytes itself. A file destroyed before its rename is unlinked;
 * RemoveLeftovers clears by name those a stopped process left.
 */
#include "halvern/web/http/UploadFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::web {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfix = ".upload-";
constexpr std::size_t kUnique = 6;  // mkstemp's XXXXXX

// The mode a save written in place gets (0644 less the process's umask),
// which mkostemp's 0600 would narrow; the umask read from the kernel, as
// setting it to read it would race other threads' files.
mode_t SaveFileMode() {
  // Stands when the status cannot be read. A umask of 027 would give 0644 & ~027 = 0640.
  mode_t mask = 022;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status))
      if (std::strncmp(line, "Umask:", 6) == 0) {
        mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
        break;
      }
    std::fclose(status);
  }
  return 0644 & ~mask;
}

}  // namespace

std::unique_ptr<UploadFile> UploadFile::Create(const fs::path& target, std::uint64_t bytes,
                                               std::error_code& ec) {
  ec.clear();
  std::string name = target.string();
  name += kInfix;
  name.append(kUnique, 'X');
  // mkostemp writes the chosen name over the X's, so it needs a buffer it can change, ended by a
  // zero.
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return nullptr;
  }
  static const mode_t mode = SaveFileMode();
  ::fchmod(fd, mode);  // at worst the file stays its owner's alone
  // The room up front, so that a full disk refuses the upload on its head
  // rather than part-way. A file system that cannot claim room ahead
  // (EOPNOTSUPP) takes the bytes as they come.
  if (bytes > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    // Kept before close and unlink, which may set errno anew.
    ec.assign(errno, std::generic_category());
    ::close(fd);
    ::unlink(path.data());
    return nullptr;
  }
  return std::unique_ptr<UploadFile>(new UploadFile(fd, fs::path(path.data()), target, bytes));
}

UploadFile::UploadFile(int fd, fs::path path, fs::path target, std::uint64_t room)
    : fd_(fd),
      path_(std::move(path)),
      target_(std::move(target)),
      room_(room),
      gather_(static_cast<std::size_t>(std::min<std::uint64_t>(kGatherBytes, room / 16))) {}

UploadFile::~UploadFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!moved_) ::unlink(path_.c_str());
}

bool UploadFile::Write(std::string_view bytes) noexcept {
  // size_ counts the gathered bytes too and stays at or below room_, so the subtraction cannot
  // wrap.
  if (fd_ < 0 || bytes.size() > room_ - size_) return false;
  // With gather_ at 100, a first 60 bytes wait in memory; 60 more make 120, and both go out in one
  // write. The buffer is reserved in full beforehand, so the append allocates nothing and cannot
  // throw.
  if (gathered_.size() + bytes.size() < gather_) {
    try {
      if (gathered_.capacity() < gather_) gathered_.reserve(gather_);
    } catch (const std::bad_alloc&) {
      return false;
    }
    gathered_.append(bytes);
    size_ += bytes.size();
    return true;
  }
  if (!WriteOut(bytes)) return false;
  size_ = written_;
  return true;
}

bool UploadFile::WriteOut(std::string_view more) noexcept {
  iovec pieces[2] = {{gathered_.data(), gathered_.size()}, {const_cast<char*>(more.data()), more.size()}};
  iovec* first = pieces;
  int count = 2;
  auto at = static_cast<off_t>(written_);
  // pwritev may take only part: of 100 gathered and 50 new bytes, a write of 120 uses up the first
  // piece and moves the second on by 20, leaving 30. written_ and gathered_ change only when all
  // is out.
  for (std::uint64_t left = gathered_.size() + more.size(); left > 0;) {
    const auto n = ::pwritev(fd_, first, count, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left -= static_cast<std::uint64_t>(n);
    at += n;
    // Past what this write took.
    for (auto took = static_cast<std::size_t>(n); took > 0 && count > 0;) {
      const auto step = std::min(took, first->iov_len);
      first->iov_base = static_cast<char*>(first->iov_base) + step;
      first->iov_len -= step;
      took -= step;
      if (first->iov_len == 0) {
        ++first;
        --count;
      }
    }
  }
  written_ = static_cast<std::uint64_t>(at);
  gathered_.clear();
  return true;
}

void UploadFile::Sync(FileFlusher& flusher) {
  if (!gathered_.empty() && !WriteOut({})) throw IOException("Could not write '" + path_.string() + "'");
  // Room claimed past the end (a chunked upload shorter than its limit)
  // is given back first.
  if (written_ < room_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0)
    throw IOException("Could not write '" + path_.string() + "'");
  if (flusher.Flush(fd_) != 0) throw IOException("Could not flush '" + path_.string() + "'");
}

void UploadFile::MoveOverTarget(FileFlusher& flusher) {
  if (::rename(path_.c_str(), target_.c_str()) != 0)
    throw IOException("Could not replace '" + target_.string() + "'");
  // Set before the folder's flush, which can throw: the target is replaced by then, and the
  // destructor has no temporary name left to remove.
  moved_ = true;
  ::close(fd_);
  fd_ = -1;
  if (!FlushFolder(target_.parent_path(), flusher))
    throw IOException("Could not flush the folder of '" + target_.string() + "'");
}

bool UploadFile::IsUploadName(std::string_view name) noexcept {
  // At least one character must stand before the infix: 'a.upload-Ab12Cd' has 15, one more than
  // infix and ending together.
  if (name.size() <= kInfix.size() + kUnique) return false;
  const auto infix = name.substr(name.size() - kUnique - kInfix.size(), kInfix.size());
  if (infix != kInfix) return false;
  for (char c : name.substr(name.size() - kUnique))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The file of an upload still arriving has such a name too, so this has to run before uploads into
// the folder begin.
std::size_t UploadFile::RemoveLeftovers(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!IsUploadName(name) || !it->is_regular_file(ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (removed > 0) FlushFolder(folder);
  return removed;
}

}  // namespace halvern::relay::web
