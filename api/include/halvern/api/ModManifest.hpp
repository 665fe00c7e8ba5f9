#pragma once
// The parsed manifest.json of a mod and its JSON contract: property names
// matched ignoring case on input, trailing commas allowed, unknown keys
// skipped; output indented by two spaces with the names as declared, in
// declaration order, nulls written as null.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::api::loader {

struct ModManifest {
  struct ModDependency {
    std::optional<std::string> UniqueId;
    std::optional<std::string> MinimumVersion;
    bool operator==(const ModDependency&) const = default;
  };

  std::optional<std::string> UniqueId;
  std::optional<std::string> Name;
  std::optional<std::string> Version;
  std::optional<std::string> Author;
  std::optional<std::string> Link;
  std::optional<std::string> Description;
  // A new manifest has an empty list; a JSON null keeps it null.
  std::optional<std::vector<ModDependency>> Dependencies = std::vector<ModDependency>{};

  bool operator==(const ModManifest&) const = default;
};

class ModManifestSerializerContext {
 public:
  // None for a document that is JSON null. Throws FormatException for
  // malformed JSON or a member of the wrong type.
  static std::optional<ModManifest> Parse(std::string_view json);
  static std::string Serialize(const ModManifest& manifest);
};

}  // namespace halvern::api::loader
