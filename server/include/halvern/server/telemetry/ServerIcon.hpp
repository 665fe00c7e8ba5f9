#pragma once
// The server icon for the public list: one image in the folder "branding"
// beside the program (icon.png, icon.jpg, icon.jpeg or icon.webp), checked
// by its signature and header (at most 256 KiB, square, 64 to 512 pixels a
// side) and kept with its SHA-256. Current() looks at the folder on every
// call but loads and logs only when the files changed (name, size, write
// time), so a bad file is reported once. ServerIconRules is pure; Current()
// runs on the reporter's threads under the icon's own lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "halvern/logging/Log.hpp"

namespace halvern::relay::server {

enum class ServerIconFormat : std::int32_t { Png = 0, Jpeg = 1, WebP = 2 };

struct ServerIconInfo {
  ServerIconFormat Format = ServerIconFormat::Png;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::string_view ContentType() const noexcept;
  friend bool operator==(const ServerIconInfo&, const ServerIconInfo&) = default;
};

enum class ServerIconProblem : std::int32_t {
  None = 0,
  Empty = 1,
  TooLarge = 2,
  UnsupportedFormat = 3,
  UnreadableHeader = 4,
  NotSquare = 5,
  TooSmall = 6,
  TooBig = 7,
};

struct ServerIconRules {
  static constexpr std::size_t kMaxBytes = 262'144;
  static constexpr std::int32_t kMinSide = 64;
  static constexpr std::int32_t kMaxSide = 512;

  using Size = std::pair<std::int32_t, std::int32_t>;
  struct Header {
    bool recognised = false;
    ServerIconFormat format = ServerIconFormat::Png;
    std::optional<Size> size;
  };

  static std::pair<ServerIconProblem, std::optional<ServerIconInfo>> Check(
      std::span<const std::uint8_t> bytes);
  static Header ReadHeader(std::span<const std::uint8_t> bytes);
  static std::optional<Size> ReadPng(std::span<const std::uint8_t> bytes);
  static std::optional<Size> ReadJpeg(std::span<const std::uint8_t> bytes);
  static std::optional<Size> ReadWebP(std::span<const std::uint8_t> bytes);
  static std::optional<Size> ReadSize(std::int32_t width, std::int32_t height);
  // The text after the file name in a refusal ("is not square").
  static std::string ProblemText(ServerIconProblem problem);
  static std::string_view FormatName(ServerIconFormat format) noexcept;
};

class ServerIcon {
 public:
  struct Loaded {
    std::shared_ptr<const std::vector<std::uint8_t>> Data;
    std::string Hash;  // SHA-256 of Data, 64 lower-case hex digits
    ServerIconInfo Info;
  };

  // `base_folder`: the folder that holds "branding" (the program's folder in production).
  ServerIcon(std::filesystem::path base_folder, logging::Logger logger);

  std::optional<Loaded> Current();

  static std::string Sha256Hex(std::span<const std::uint8_t> bytes);

 private:
  std::optional<Loaded> Load(const std::filesystem::path& file, ServerIconFormat promised);
  std::optional<Loaded> Refuse(const std::string& reason);

  std::filesystem::path base_folder_;
  logging::Logger logger_;
  std::mutex mutex_;
  std::optional<std::string> last_key_;
  std::optional<Loaded> last_;
};

}  // namespace halvern::relay::server
