/*
 * Finds and opens the files of a server's card, an index page with its images and fonts, in the
 * branding/card folder. A requested asset must pass checks on its text before the folder opens it;
 * the index has a fixed name and its own way in. CheckLimits applies the same rules to what lies
 * on disk and only logs: a file over a size limit is warned about, yet the lookups here still open
 * it.
 */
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

// The table is both the list of extensions that may be served and the source of their media types;
// a file whose extension is not here is refused as an asset.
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

// An empty base falls back to the program's directory. Making the path absolute keeps it on the
// same folder if the working directory changes later.
ServerCard::ServerCard(fs::path base_directory)
    : logger_(logging::GetLogger("Halvern.Relay.Web.ServerCard")),
      folder_(fs::absolute((base_directory.empty() ? server::ProgramDirectory() : base_directory) /
                           "branding" / "card")
                  .lexically_normal()) {}

// Only the last path segment is searched for a dot, and case is ignored: "img/Logo.PNG" gives
// ".PNG" and so image/png, while "v1.2/logo" has no dot in "logo" and gives none. "index.html"
// gives none too, so FindAsset does not hand out the index.
std::optional<std::string> ServerCard::MediaTypeFor(std::string_view path) {
  auto name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  for (const auto& t : kCardTypes)
    if (EqualsIgnoreCase(t.ext, name.substr(dot))) return std::string(t.type);
  return std::nullopt;
}

std::shared_ptr<const OpenedFile> ServerCard::OpenIndex(const std::shared_ptr<AnswerProgress>& answer,
                                                        ServedFolder::Refusal* refusal) const {
  return folder_.Open(std::string(kIndex), refusal, answer);
}

// `refusal` is passed to the open alone: when the path's text or type is turned down first, none
// comes back with `refusal` as the caller left it.
std::optional<ServerCard::Asset> ServerCard::FindAsset(std::string_view requested,
                                                       const std::shared_ptr<AnswerProgress>& answer,
                                                       ServedFolder::Refusal* refusal) const {
  std::string normalized, wrong;
  if (!ContentPaths::TryNormalize(requested, normalized, wrong)) return std::nullopt;
  if (ContentPaths::HasDotSegment(normalized)) return std::nullopt;
  auto type = MediaTypeFor(normalized);
  if (!type) return std::nullopt;
  // The path rules keep the text inside the folder; the open keeps the file there.
  auto file = folder_.Open(normalized, refusal, answer);
  if (!file) return std::nullopt;
  return Asset{std::move(file), *type};
}

void ServerCard::CheckLimits() const {
  const auto& folder = folder_.Path();
  std::error_code ec;
  // Having no folder is a normal setup without a card, so it ends quietly; a folder without an
  // index is warned about.
  if (!fs::is_directory(folder, ec)) return;
  const auto index = OpenIndex();
  if (!index) {
    logger_.Warning("The {Folder} folder has no {Index}, so the server has no card", std::string(kFolderText),
                    std::string(kIndex));
    return;
  }
  if (index->Size() > kIndexLimit)
    logger_.Warning("{Folder}/{Index} is over the launcher's limit of 256 KiB, so the launcher shows no card",
                    std::string(kFolderText), std::string(kIndex));
  std::uint64_t total = 0;
  std::vector<std::pair<std::string, fs::path>> files;
  // is_regular_file follows links, so a link to a file elsewhere is listed here and left for the
  // open below to refuse.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files.emplace_back(entry.path().lexically_relative(folder).generic_string(), entry.path());
  // Directory iteration has no set order; sorting makes the warnings come out by name.
  std::sort(files.begin(), files.end());
  for (const auto& [name, path] : files) {
    if (name == kIndex) continue;
    // A dot-prefixed name is never served, whatever its type.
    if (MediaTypeFor(name) && !ContentPaths::HasDotSegment(name)) {
      ServedFolder::Refusal refusal{};
      const auto file = folder_.Open(path, &refusal);
      if (!file) {
        if (refusal == ServedFolder::Refusal::Outside)
          logger_.Warning("{Folder}/{File} links outside the card folder, so it is not served",
                          std::string(kFolderText), name);
        continue;
      }
      const auto size = file->Size();
      if (size > kAssetLimit)
        logger_.Warning(
            "{Folder}/{File} is over the launcher's limit of 2 MiB per asset, so the card shows without it",
            std::string(kFolderText), name);
      // Assets over their own limit count here too, but the index does not. By the limits the
      // messages give, nine assets of 1 MiB each pass singly and still exceed the 8 MiB total.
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
