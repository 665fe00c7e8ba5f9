#pragma once
// A file already opened for a response: the read-only descriptor (closed with
// the last owner), its size, last-write time and the real path it was found
// at. A file body that carries one is read from that descriptor, so what was
// checked when it was opened is what goes out. Immutable; any thread.
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

namespace halvern::relay::web {

class OpenedFile {
 public:
  OpenedFile(int fd, std::uint64_t size, std::time_t modified, std::string real_path)
      : fd_(fd), size_(size), modified_(modified), real_path_(std::move(real_path)) {}
  ~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  int Fd() const noexcept { return fd_; }
  std::uint64_t Size() const noexcept { return size_; }
  std::time_t Modified() const noexcept { return modified_; }
  const std::string& RealPath() const noexcept { return real_path_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::time_t modified_;
  std::string real_path_;
};

}  // namespace halvern::relay::web
