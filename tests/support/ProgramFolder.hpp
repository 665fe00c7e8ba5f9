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

#include "ScratchFolder.hpp"

namespace halvern::testsupport {

class ProgramFolder : public ScratchFolder {
 public:
  ProgramFolder(const std::filesystem::path& binary, const std::string& name)
      : ScratchFolder(binary.parent_path() / "test-scratch" / (name + "-" + std::to_string(::getpid()))),
        program_(Path() / binary.filename()) {
    std::filesystem::remove_all(Path());
    std::filesystem::create_directories(Path());
    std::error_code ec;
    std::filesystem::create_hard_link(binary, program_, ec);
    if (ec) std::filesystem::copy_file(binary, program_);
  }

  const std::filesystem::path& Program() const noexcept { return program_; }

 private:
  std::filesystem::path program_;
};

}  // namespace halvern::testsupport
