#pragma once
// A folder on a tmpfs of its own, for tests of a disk that is full or too
// small: mounted where this process may (root), unmounted when it goes;
// `mounted` false elsewhere (the test skips).
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace halvern::testsupport {

struct TinyFileSystem {
  explicit TinyFileSystem(const std::filesystem::path& at, const std::string& size = "4m") : path(at) {
    std::filesystem::create_directories(path);
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~TinyFileSystem() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  TinyFileSystem(const TinyFileSystem&) = delete;
  TinyFileSystem& operator=(const TinyFileSystem&) = delete;
  // Fills what is left of it.
  void Fill() const {
    std::ofstream out(path / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  std::filesystem::path path;
  bool mounted = false;
};

}  // namespace halvern::testsupport
