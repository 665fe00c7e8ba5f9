#pragma once
// A folder of a test that is removed, with all it holds, with the object.
// Only named here: whoever owns it creates it. Any thread; not shared.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace halvern::testsupport {

class ScratchFolder {
 public:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& Path() const noexcept { return path_; }
  std::string String() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace halvern::testsupport
