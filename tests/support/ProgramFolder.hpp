#pragma once
// A scratch folder holding the server program, for tests that run it as a
// child process so that what it keeps beside itself (logs/, saves/) lands
// there. The folder sits next to the built binary and the program is hard
// linked in: the sanitized binary is hundreds of megabytes, and copies made
// by tests run side by side filled small temp disks. A copy is made only
// where the file system has no hard links. Removed with the object.
// Any thread; not shared.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace halvern::testsupport {

class ProgramFolder {
 public:
  ProgramFolder(const std::filesystem::path& binary, const std::string& name)
      : dir_(binary.parent_path() / "test-scratch" / (name + "-" + std::to_string(::getpid()))),
        program_(dir_ / binary.filename()) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::error_code ec;
    std::filesystem::create_hard_link(binary, program_, ec);
    if (ec) std::filesystem::copy_file(binary, program_);
  }
  ~ProgramFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  const std::filesystem::path& Path() const noexcept { return dir_; }
  const std::filesystem::path& Program() const noexcept { return program_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path program_;
};

}  // namespace halvern::testsupport
