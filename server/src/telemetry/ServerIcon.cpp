/*
 * Finds, checks and caches the server's icon from the "branding" folder. Current looks for the
 * candidate files and loads one only when their names, sizes or write times have changed. Load
 * reads the bytes, lets ServerIconRules::Check judge them by their content, and compares the
 * format found with the one the file name promises. Problems end in a logged warning and no icon.
 * The header readers look only at the first structures of a file and do not decode the picture.
 */
#include "halvern/server/telemetry/ServerIcon.hpp"

#include <openssl/evp.h>

#include <array>
#include <fstream>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server {

namespace {

using Size = ServerIconRules::Size;

// Checks the length itself, so it can be asked about an offset beyond the end. The number readers
// below do not: their callers must first make sure that the bytes are there.
bool Matches(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  if (bytes.size() < at + text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (bytes[at + i] != static_cast<std::uint8_t>(text[i])) return false;
  return true;
}
std::uint32_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 8) | b[at + 1];
}
// A value with the top bit set comes out negative, which ReadSize then turns down.
std::int32_t Be32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::int32_t>((std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
                                   (std::uint32_t{b[at + 2]} << 8) | b[at + 3]);
}
std::uint32_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (std::uint32_t{b[at + 1]} << 8);
}
std::uint32_t Le24(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16);
}
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return Le24(b, at) | (std::uint32_t{b[at + 3]} << 24);
}

// The extension promises a format, which Load compares with the content. Both JPEG spellings are
// listed, so having the two at once counts as more than one icon.
constexpr std::array<std::pair<std::string_view, ServerIconFormat>, 4> kCandidates = {{
    {"icon.png", ServerIconFormat::Png},
    {"icon.jpg", ServerIconFormat::Jpeg},
    {"icon.jpeg", ServerIconFormat::Jpeg},
    {"icon.webp", ServerIconFormat::WebP},
}};

}  // namespace

std::string_view ServerIconInfo::ContentType() const noexcept {
  switch (Format) {
    case ServerIconFormat::Png:
      return "image/png";
    case ServerIconFormat::Jpeg:
      return "image/jpeg";
    default:
      return "image/webp";
  }
}

std::string_view ServerIconRules::FormatName(ServerIconFormat format) noexcept {
  switch (format) {
    case ServerIconFormat::Png:
      return "Png";
    case ServerIconFormat::Jpeg:
      return "Jpeg";
    case ServerIconFormat::WebP:
      return "WebP";
  }
  return "Unknown";
}

std::string ServerIconRules::ProblemText(ServerIconProblem problem) {
  switch (problem) {
    case ServerIconProblem::None:
      return "";
    case ServerIconProblem::Empty:
      return "is empty";
    case ServerIconProblem::TooLarge:
      return "is over the " + std::to_string(kMaxBytes / 1024) + " KiB limit";
    case ServerIconProblem::UnsupportedFormat:
      return "is not a PNG, JPEG or WebP image";
    case ServerIconProblem::UnreadableHeader:
      return "has an image header that cannot be read";
    case ServerIconProblem::NotSquare:
      return "is not square";
    case ServerIconProblem::TooSmall:
      return "is smaller than " + std::to_string(kMinSide) + "x" + std::to_string(kMinSide);
    case ServerIconProblem::TooBig:
      return "is larger than " + std::to_string(kMaxSide) + "x" + std::to_string(kMaxSide);
  }
  return "";
}

// A zero or negative side gives no size, which Check reports as an unreadable header.
std::optional<Size> ServerIconRules::ReadSize(std::int32_t width, std::int32_t height) {
  if (width > 0 && height > 0) return Size{width, height};
  return std::nullopt;
}

// After the 8-byte signature and a 4-byte chunk length, the name IHDR stands at 12, the width at
// 16 and the height at 20, so 24 bytes are enough. Width bytes 00 00 01 00 mean 256.
std::optional<Size> ServerIconRules::ReadPng(std::span<const std::uint8_t> b) {
  if (b.size() < 24 || !Matches(b, 12, "IHDR")) return std::nullopt;
  return ReadSize(Be32(b, 16), Be32(b, 20));
}

// Walks the segments from just behind the two-byte start marker until a frame header gives the
// size. Each round moves pos forward or returns, so damaged data cannot keep the loop going.
std::optional<Size> ServerIconRules::ReadJpeg(std::span<const std::uint8_t> b) {
  std::size_t pos = 2;
  for (;;) {
    if (b.size() < pos + 2 || b[pos] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[pos + 1];
    if (marker == 0xFF) {  // fill byte
      pos += 1;
      continue;
    }
    pos += 2;
    // These markers stand alone with no length field, so the next marker follows directly.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    // The end of the image or the start of its scan data came before any frame header, so there is
    // no size to read.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (b.size() < pos + 2) return std::nullopt;
    const std::uint32_t length = Be16(b, pos);
    // The length counts its own two bytes, so less than 2 is invalid. With pos at 4 and a length
    // of 16, the next marker is at 20.
    if (length < 2 || pos + length > b.size()) return std::nullopt;
    // The range C0 to CF holds the frame headers, except C4, C8 and CC, which have other uses.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // Seven bytes cover the length (2), the sample precision (1), the height (2) and the width
      // (2). Height comes before width here.
      if (length < 7) return std::nullopt;
      const auto height = static_cast<std::int32_t>(Be16(b, pos + 3));
      const auto width = static_cast<std::int32_t>(Be16(b, pos + 5));
      return ReadSize(width, height);
    }
    pos += length;
  }
}

// The 30 bytes cover the furthest read of all three variants, which ends at offset 29.
std::optional<Size> ServerIconRules::ReadWebP(std::span<const std::uint8_t> b) {
  if (b.size() < 30) return std::nullopt;
  if (Matches(b, 12, "VP8 ")) {
    if (b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A) return std::nullopt;
    // The side is in the low 14 bits; the mask drops the two scaling bits above it.
    return ReadSize(static_cast<std::int32_t>(Le16(b, 26) & 0x3FFF),
                    static_cast<std::int32_t>(Le16(b, 28) & 0x3FFF));
  }
  if (Matches(b, 12, "VP8L")) {
    if (b[20] != 0x2F) return std::nullopt;
    // Both sides are packed as 14-bit values, each stored one less than it is: 255 in the low bits
    // means a width of 256, and the height follows from bit 14.
    const std::uint32_t v = Le32(b, 21);
    return ReadSize(static_cast<std::int32_t>((v & 0x3FFF) + 1),
                    static_cast<std::int32_t>(((v >> 14) & 0x3FFF) + 1));
  }
  // The extended form stores the canvas sides as 24-bit values, again one less than the real size.
  if (Matches(b, 12, "VP8X"))
    return ReadSize(static_cast<std::int32_t>(1 + Le24(b, 24)), static_cast<std::int32_t>(1 + Le24(b, 27)));
  return std::nullopt;
}

// Tells the format by the leading bytes, not by the file name. A recognised format without a size
// means that the signature was right but the header behind it could not be read.
ServerIconRules::Header ServerIconRules::ReadHeader(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  Header h;
  if (b.size() >= 8 && std::equal(std::begin(kPng), std::end(kPng), b.begin())) {
    h = {true, ServerIconFormat::Png, ReadPng(b)};
  } else if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    h = {true, ServerIconFormat::Jpeg, ReadJpeg(b)};
  } else if (b.size() >= 12 && Matches(b, 0, "RIFF") && Matches(b, 8, "WEBP")) {
    h = {true, ServerIconFormat::WebP, ReadWebP(b)};
  }
  return h;
}

// Returns the first problem found, with the info set only when there is none. The square test
// comes before the side limits, so checking the width covers both sides. The limits themselves are
// allowed: an image of exactly kMaxSide or a file of exactly kMaxBytes passes.
std::pair<ServerIconProblem, std::optional<ServerIconInfo>> ServerIconRules::Check(
    std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {ServerIconProblem::Empty, std::nullopt};
  if (bytes.size() > kMaxBytes) return {ServerIconProblem::TooLarge, std::nullopt};
  const Header header = ReadHeader(bytes);
  if (!header.recognised) return {ServerIconProblem::UnsupportedFormat, std::nullopt};
  if (!header.size) return {ServerIconProblem::UnreadableHeader, std::nullopt};
  const auto [width, height] = *header.size;
  if (width != height) return {ServerIconProblem::NotSquare, std::nullopt};
  if (width < kMinSide) return {ServerIconProblem::TooSmall, std::nullopt};
  if (width > kMaxSide) return {ServerIconProblem::TooBig, std::nullopt};
  return {ServerIconProblem::None, ServerIconInfo{header.format, width, width}};
}

ServerIcon::ServerIcon(std::filesystem::path base_folder, logging::Logger logger)
    : base_folder_(std::move(base_folder)), logger_(std::move(logger)) {}

// Writes two lower-case digits for each byte, high half first, so 0xAB becomes "ab" and the
// 32-byte digest 64 characters.
std::string ServerIcon::Sha256Hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw InvalidOperationException("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// The lock covers the whole check and load, so callers on different threads share one cached
// result and do not load the same change twice.
std::optional<ServerIcon::Loaded> ServerIcon::Current() {
  std::lock_guard lock(mutex_);
  const std::filesystem::path folder = base_folder_ / "branding";
  std::vector<std::pair<std::filesystem::path, ServerIconFormat>> found;
  std::string key;
  for (const auto& [name, format] : kCandidates) {
    // With an error code the file calls do not throw, so a file that vanishes between them does
    // not break the lookup.
    std::error_code ec;
    const auto file = folder / name;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    const auto size = std::filesystem::file_size(file, ec);
    const auto written = std::filesystem::last_write_time(file, ec);
    if (!key.empty()) key += "|";
    key += std::string(name) + ":" + std::to_string(size) + ":" +
           std::to_string(written.time_since_epoch().count());
    found.emplace_back(file, format);
  }
  // An unchanged key returns the earlier result, a refusal included, so a bad icon is warned about
  // once per change and not at every heartbeat.
  if (last_key_ && *last_key_ == key) return last_;
  last_key_ = key;
  if (found.empty()) {
    last_.reset();
  } else if (found.size() == 1) {
    last_ = Load(found[0].first, found[0].second);
  } else {
    std::string names;
    for (const auto& [file, format] : found) {
      if (!names.empty()) names += ", ";
      names += file.filename().string();
    }
    last_ = Refuse("there is more than one icon (" + names + "), keep one");
  }
  return last_;
}

std::optional<ServerIcon::Loaded> ServerIcon::Load(const std::filesystem::path& file,
                                                   ServerIconFormat promised) {
  const std::string name = file.filename().string();
  std::error_code ec;
  const auto length = std::filesystem::file_size(file, ec);
  // Catches a large file before it is read and can name its size. If the size cannot be had, the
  // read below still enforces the limit.
  if (!ec && length > ServerIconRules::kMaxBytes)
    return Refuse(name + " is " + std::to_string(length / 1024) + " KiB, over the " +
                  std::to_string(ServerIconRules::kMaxBytes / 1024) + " KiB limit");
  auto data = std::make_shared<std::vector<std::uint8_t>>();
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw IOException("The file could not be opened.");
    // One byte over the limit at most, so a file that grew since is refused, not read whole.
    data->resize(ServerIconRules::kMaxBytes + 1);
    in.read(reinterpret_cast<char*>(data->data()), static_cast<std::streamsize>(data->size()));
    // Reaching the end of the file early is normal here and does not set bad(); gcount then gives
    // the real length.
    if (in.bad()) throw IOException("The file could not be read.");
    data->resize(static_cast<std::size_t>(in.gcount()));
  } catch (const std::exception& e) {
    logger_.Warning(e, "Could not read the server icon {File}. Not using it.", file.string());
    return std::nullopt;
  }
  const auto [problem, info] = ServerIconRules::Check(*data);
  if (problem != ServerIconProblem::None) return Refuse(name + " " + ServerIconRules::ProblemText(problem));
  // A PNG saved as icon.jpg is refused, even though the image itself passed the check.
  if (info->Format != promised)
    return Refuse(name + " holds a " + std::string(ServerIconRules::FormatName(info->Format)) +
                  " image, rename it to match");
  logger_.Information("Using {File} ({Width}x{Height}) as the server icon.", name, info->Width, info->Height);
  // The hash covers the whole file as read; Run puts it in the heartbeat's listing.
  return Loaded{data, Sha256Hex(*data), *info};
}

// Returns no icon in every case, so callers can log and leave in one statement.
std::optional<ServerIcon::Loaded> ServerIcon::Refuse(const std::string& reason) {
  logger_.Warning("The server icon in {Folder}/ is not used: {Reason}.", std::string("branding"), reason);
  return std::nullopt;
}

}  // namespace halvern::relay::server
