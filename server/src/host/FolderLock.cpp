#include "halvern/server/host/FolderLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace halvern::relay::server::host {

namespace {
std::string SystemReason(int error) { return std::generic_category().message(error); }

// The process id the holder wrote, or empty.
std::string ReadHolder(int fd) {
  char buffer[32] = {};
  auto n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
  if (n <= 0) return {};
  std::string text(buffer, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.find_first_not_of("0123456789") == std::string::npos ? text : std::string();
}
}  // namespace

FolderLock FolderLock::Acquire(const std::filesystem::path& folder, std::string_view file_name,
                               const Refusal& refusal) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw IOException("Could not create the folder '" + folder.string() + "': " + ec.message());
  auto path = folder / std::string(file_name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int error = errno;
    throw IOException("Could not open the lock file '" + path.string() + "': " + SystemReason(error));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    std::string holder = error == EWOULDBLOCK ? ReadHolder(fd) : std::string();
    ::close(fd);
    if (error != EWOULDBLOCK)
      throw IOException("Could not lock '" + path.string() + "': " + SystemReason(error));
    throw InvalidOperationException(
        refusal(holder.empty() ? std::string("its process id unknown") : "process " + holder));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the id; a refused second server then cannot name us.
  }
  return FolderLock(fd, std::move(path));
}

FolderLock FolderLock::AcquireRunFolder(const std::filesystem::path& data_folder) {
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  if (ec)
    throw IOException("Could not create the data folder '" + data_folder.string() + "': " + ec.message());
  return Acquire(data_folder, "server.lock", [&](const std::string& holder) {
    return "Another server (" + holder + ") is running in '" + data_folder.parent_path().string() +
           "' and holds its data folder '" + data_folder.string() +
           "'; stop it first, or run this server from a folder of its own";
  });
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace halvern::relay::server::host
