#include "halvern/web/content/ServerCard.hpp"

#include <algorithm>
#include <array>

#include "halvern/server/logging/RelayLogging.hpp"
#include "halvern/web/content/ContentPaths.hpp"
#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderText = "branding/card";
constexpr std::string_view kIndex = "index.html";

struct CardType {
  std::string_view ext;
  std::string_view type;
};
constexpr std::array<CardType, 8> kCardTypes{{{".png", "image/png"},
                                              {".jpg", "image/jpeg"},
                                              {".jpeg", "image/jpeg"},
                                              {".webp", "image/webp"},
                                              {".gif", "image/gif"},
                                              {".avif", "image/avif"},
                                              {".svg", "image/svg+xml"},
                                              {".woff2", "font/woff2"}}};

}  // namespace

ServerCard::ServerCard(fs::path base_directory)
    : logger_(logging::GetLogger("Halvern.Relay.Web.ServerCard")),
      folder_(fs::absolute((base_directory.empty() ? server::ProgramDirectory() : base_directory) /
                           "branding" / "card")
                  .lexically_normal()) {}

std::optional<std::string> ServerCard::MediaTypeFor(std::string_view path) {
  auto name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  for (const auto& t : kCardTypes)
    if (EqualsIgnoreCase(t.ext, name.substr(dot))) return std::string(t.type);
  return std::nullopt;
}

std::optional<fs::path> ServerCard::IndexPath() const {
  auto index = folder_ / kIndex;
  std::error_code ec;
  if (fs::is_regular_file(index, ec)) return index;
  return std::nullopt;
}

std::optional<ServerCard::Asset> ServerCard::FindAsset(std::string_view requested) const {
  std::string normalized, refusal;
  if (!ContentPaths::TryNormalize(requested, normalized, refusal)) return std::nullopt;
  if (ContentPaths::HasDotSegment(normalized)) return std::nullopt;
  auto type = MediaTypeFor(normalized);
  if (!type) return std::nullopt;
  const auto candidate = (folder_ / normalized).lexically_normal();
  const auto prefix = folder_.string() + "/";
  const auto text = candidate.string();
  if (text.size() <= prefix.size() ||
      !EqualsIgnoreCase(std::string_view(text).substr(0, prefix.size()), prefix))
    return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return Asset{candidate, *type};
}

void ServerCard::CheckLimits() const {
  std::error_code ec;
  if (!fs::is_directory(folder_, ec)) return;
  const auto index = folder_ / kIndex;
  if (!fs::is_regular_file(index, ec)) {
    logger_.Warning("The {Folder} folder has no {Index}, so the server has no card", std::string(kFolderText),
                    std::string(kIndex));
    return;
  }
  if (fs::file_size(index) > kIndexLimit)
    logger_.Warning("{Folder}/{Index} is over the launcher's limit of 256 KiB, so the launcher shows no card",
                    std::string(kFolderText), std::string(kIndex));
  std::uint64_t total = 0;
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder_))
    if (entry.is_regular_file())
      files.emplace_back(entry.path().lexically_relative(folder_).generic_string(), entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& [name, path] : files) {
    if (name == kIndex) continue;
    // A dot-prefixed name is never served, whatever its type.
    if (MediaTypeFor(name) && !ContentPaths::HasDotSegment(name)) {
      const auto size = fs::file_size(path);
      if (size > kAssetLimit)
        logger_.Warning(
            "{Folder}/{File} is over the launcher's limit of 2 MiB per asset, so the card shows without it",
            std::string(kFolderText), name);
      total += size;
    } else {
      logger_.Warning("{Folder}/{File} is not an image or font the launcher accepts, so it is not served",
                      std::string(kFolderText), name);
    }
  }
  if (total > kTotalLimit)
    logger_.Warning("The card's assets add up to over the launcher's limit of 8 MiB, so some will not show");
}

}  // namespace halvern::relay::web
