#pragma once
// A scratch folder of a test under the temp directory, named after its kind,
// the process and a counter, so that no two (of one program or of tests run
// side by side) ever share one. Only named here: whoever writes first creates
// it. Removed with the object. Any thread; not shared.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "ScratchFolder.hpp"

namespace halvern::testsupport {

class TempFolder : public ScratchFolder {
 public:
  explicit TempFolder(std::string_view kind) : ScratchFolder(Unique(kind)) {}

 private:
  static std::filesystem::path Unique(std::string_view kind) {
    static std::atomic<int> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::filesystem::temp_directory_path() /
           ("halvern-test-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" +
            std::to_string(now) + "-" + std::to_string(counter.fetch_add(1)));
  }
};

}  // namespace halvern::testsupport
