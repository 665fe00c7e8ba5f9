#pragma once
// A save folder of one composed server of a test, under the temp directory
// and named after the process and a counter, so that no two servers (of one
// program or of tests run side by side) ever restore each other's world.
// Removed with the object. Any thread; not shared.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace halvern::testsupport {

class TempSaveRoot {
 public:
  TempSaveRoot() : path_(Unique()) {}
  ~TempSaveRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempSaveRoot(const TempSaveRoot&) = delete;
  TempSaveRoot& operator=(const TempSaveRoot&) = delete;

  const std::filesystem::path& Path() const noexcept { return path_; }
  std::string String() const { return path_.string(); }
  // The configuration entry that points a composed server here.
  std::pair<std::string, std::string> Setting() const { return {"Save:RootPath", String()}; }

 private:
  static std::filesystem::path Unique() {
    static std::atomic<int> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::filesystem::temp_directory_path() /
           ("halvern-test-saves-" + std::to_string(::getpid()) + "-" + std::to_string(now) + "-" +
            std::to_string(counter.fetch_add(1)));
  }
  std::filesystem::path path_;
};

}  // namespace halvern::testsupport
