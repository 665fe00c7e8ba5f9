/*
 * Gives each test its own directory and turns short strings into save archives and back. TempRoot
 * owns the directory, and its Options points a store at a saves folder beneath it, so stores
 * opened in turn on one root work on the same files. Archive packs a string behind a fixed header
 * document, and ContentOf unpacks it from a file for comparison as plain text.
 */
#pragma once
// Shared helpers of the save tests: a temporary save root and small archives.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halvern/save/SaveArchive.hpp"
#include "halvern/save/SaveOptions.hpp"
#include "halvern/save/SaveSlot.hpp"

namespace halvern::relay::server::save::testing {

// A fresh directory under the system temp folder (or `base`), removed afterwards.
class TempRoot {
 public:
  explicit TempRoot(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    static int counter = 0;
    // The process id separates test processes running at once, the counter the roots within one:
    // process 41 gets names ending in -41-0, then -41-1.
    path_ = base / ("halvern-save-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Process ids are reused, so a killed run may have left a directory of this name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempRoot() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path Saves() const { return path_ / "saves"; }
  SaveOptions Options(bool segment_backups = false) const {
    SaveOptions options;
    options.RootPath = Saves().string();
    options.SegmentBackups = segment_backups;
    return options;
  }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline std::string ReadText(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before a
  // store opens the file.
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// An archive whose content document is `content`.
inline std::vector<std::uint8_t> Archive(std::string_view content) {
  return SaveArchive::Pack(Bytes("{\"Version\":1,\"Format\":1}"), Bytes(content), CompressionLevel::Fastest);
}

// The content document of the archive at `path`.
inline std::string ContentOf(const std::filesystem::path& path) {
  const auto text = ReadText(path);
  const auto entries = SaveArchive::Read(Bytes(text));
  return {entries.Content.begin(), entries.Content.end()};
}

inline SaveSlot AreaSlot(std::string_view name) { return SaveSlot::ForArea(api::AreaId(name, true)); }

}  // namespace halvern::relay::server::save::testing
