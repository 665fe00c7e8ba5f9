#pragma once
// The .sav container: a ZIP holding "metadata.json" then "content.json", both
// at one compression level, built and read wholly in memory (libzip over
// zlib). Stateless; any thread (the save worker packs, loads read).
// Reading refuses with InvalidDataException anything that is not such a ZIP:
// a damaged file, a missing entry, an entry method other than stored or
// deflate, an encrypted entry, or an entry larger than kMaxEntryBytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "halvern/save/CompressionLevel.hpp"

namespace halvern::relay::server::save {

struct SaveArchiveEntries {
  std::vector<std::uint8_t> Metadata;
  std::vector<std::uint8_t> Content;
};

class SaveArchive {
 public:
  static constexpr std::string_view kMetadataEntry = "metadata.json";
  static constexpr std::string_view kContentEntry = "content.json";
  // A decompressed entry beyond this is refused, whatever its header claims.
  static constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 30;

  // The complete .sav file. Nothing touches the disk.
  static std::vector<std::uint8_t> Pack(std::span<const std::uint8_t> metadata,
                                        std::span<const std::uint8_t> content, CompressionLevel level);
  // Both entries, looked up by name (order and further entries do not matter);
  // a missing one fails with "Not a Halvern save file: the archive has no '<name>'.",
  // metadata.json looked up first.
  static SaveArchiveEntries Read(std::span<const std::uint8_t> archive);
};

}  // namespace halvern::relay::server::save
