#pragma once
// The persistent SHA-256 cache of hosted files (.content-cache/hashes.json):
// a file whose size and last-write time match its entry is not read again.
// Loaded at the start of a content build, consulted by every package of it,
// saved at its end with only the entries used, so files that left every
// package drop out. A missing or bad cache file never fails a build.
// One build at a time, on the start-up thread; no locks.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "halvern/logging/Log.hpp"
#include "halvern/web/WebRecords.hpp"

namespace halvern::relay::web {

class FileHashCache {
 public:
  using Entry = FileHashCacheEntry;

  static FileHashCache Load(std::filesystem::path cache_file, logging::Logger logger);

  // The lowercase hex SHA-256 of the file; read only when its size or
  // last-write time differs from the loaded entry.
  std::string GetSha256(const std::filesystem::path& full_path);
  void Save() const;

  // Files read and hashed by this cache (a restart with unchanged files reads none).
  std::size_t HashedFiles() const noexcept { return hashed_; }
  const std::filesystem::path& CacheFile() const noexcept { return cache_file_; }

  // A file's last-write time in UTC, in 100 ns ticks since 0001-01-01.
  static std::int64_t LastWriteTicks(const std::filesystem::path& path);

 private:
  FileHashCache(std::filesystem::path cache_file, logging::Logger logger)
      : cache_file_(std::move(cache_file)), logger_(std::move(logger)) {}
  std::filesystem::path cache_file_;
  logging::Logger logger_;
  std::map<std::string, Entry> loaded_;
  std::map<std::string, Entry> used_;
  std::size_t hashed_ = 0;
};

// The lowercase hex SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

}  // namespace halvern::relay::web
