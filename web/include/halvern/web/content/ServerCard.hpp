#pragma once
// The server card: the small web page (branding/card/index.html with its
// images and fonts) that the launcher shows for this server. Resolves the
// card's index and the asset paths the card routes receive (only the image
// and font types the launcher takes, never a dot-prefixed name, and opened
// only when the file, links resolved, lies inside the card folder), and warns once at start where the card
// breaks the launcher's size limits. No state after construction; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "halvern/logging/Log.hpp"
#include "halvern/web/pipeline/ServedFolder.hpp"

namespace halvern::relay::web {

class ServerCard {
 public:
  static constexpr std::uint64_t kIndexLimit = 262'144;
  static constexpr std::uint64_t kAssetLimit = 2'097'152;
  static constexpr std::uint64_t kTotalLimit = 8'388'608;

  explicit ServerCard(std::filesystem::path base_directory = {});

  // The card's index.html, opened (held for `answer`); null when there is
  // none or no descriptor could be had for it (`refusal` tells which).
  std::shared_ptr<const OpenedFile> OpenIndex(const std::shared_ptr<AnswerProgress>& answer = {},
                                              ServedFolder::Refusal* refusal = nullptr) const;
  struct Asset {
    std::shared_ptr<const OpenedFile> File;
    std::string MediaType;
  };
  // The asset, opened as the index is; none when the path names none.
  std::optional<Asset> FindAsset(std::string_view requested,
                                 const std::shared_ptr<AnswerProgress>& answer = {},
                                 ServedFolder::Refusal* refusal = nullptr) const;
  // The media type of a card asset's extension (case ignored), or none.
  static std::optional<std::string> MediaTypeFor(std::string_view path);
  void CheckLimits() const;

 private:
  logging::Logger logger_;
  ServedFolder folder_;  // absolute
};

}  // namespace halvern::relay::web
