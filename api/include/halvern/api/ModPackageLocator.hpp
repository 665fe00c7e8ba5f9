#pragma once
// Finds the mods in a folder (one sub-folder per mod with a manifest.json) and
// returns the valid ones in dependency order: every mod after the mods it
// depends on, mods without constraints in folder-name order. Folders without
// a readable manifest or a UniqueId, later folders repeating an id, and mods
// whose dependencies are missing, too old, circular or skipped are left out,
// each with a warning.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "halvern/api/ModManifest.hpp"
#include "halvern/logging/Log.hpp"

namespace halvern::api::loader {

struct ModPackage {
  std::filesystem::path Directory;
  ModManifest Manifest;
};

class ModPackageLocator {
 public:
  explicit ModPackageLocator(logging::Logger logger) : logger_(std::move(logger)) {}

  std::vector<ModPackage> Locate(const std::filesystem::path& mods_directory) const;

  // The manifest at path, or none (logged) when it cannot be read or parsed,
  // is JSON null or has a null, empty or blank UniqueId.
  std::optional<ModManifest> TryReadManifest(const std::filesystem::path& manifest_path) const;

  // Satisfied when minimum is null or blank; when both parse as dotted numeric
  // versions (2 to 4 parts, missing parts counting as 0) when found is not
  // lower; otherwise when found compared ordinally ignoring case is not lower
  // (a null found version is lower than any text).
  static bool IsVersionSatisfied(const std::optional<std::string>& found,
                                 const std::optional<std::string>& minimum);

 private:
  logging::Logger logger_;
};

}  // namespace halvern::api::loader
