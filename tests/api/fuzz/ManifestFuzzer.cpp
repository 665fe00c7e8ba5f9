// Feeds the mod package locator the manifests an operator puts beside the
// program: up to four mod folders ("a" to "d", scanned in that order), the
// input's parts separated by NUL bytes each one folder's manifest.json (an
// empty part: a folder without one). A manifest that reads must write and
// read back to the same record. The located mods are exactly those whose
// manifest reads with a UniqueId not taken by an earlier folder and whose
// every dependency is located before them in a version it accepts.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TempFolder.hpp"
#include "halvern/api/ModManifest.hpp"
#include "halvern/api/ModPackageLocator.hpp"

namespace halvern::api::loader {
namespace {

constexpr int kFolders = 4;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "manifest fuzzer: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

bool Blank(const std::optional<std::string>& text) {
  return !text || std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isspace(c); });
}

std::optional<ModManifest> ParseOrNone(std::string_view text) {
  try {
    return ModManifestSerializerContext::Parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int FuzzOne(const std::uint8_t* data, std::size_t size) {
  static testsupport::TempFolder root("manifests");
  const std::filesystem::path mods = root.Path() / "mods";
  std::filesystem::remove_all(mods);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::optional<ModManifest>> parsed;
  for (int i = 0; i < kFolders && !input.empty(); ++i) {
    const auto end = input.find('\0');
    const std::string_view text = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    const auto folder = mods / std::string(1, static_cast<char>('a' + i));
    std::filesystem::create_directories(folder);
    if (text.empty()) {
      parsed.emplace_back();
      continue;
    }
    std::ofstream(folder / "manifest.json", std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    // The reader skips a UTF-8 byte-order mark, as the files may carry one.
    auto manifest = ParseOrNone(text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text);
    if (manifest) {
      const auto again = ParseOrNone(ModManifestSerializerContext::Serialize(*manifest));
      if (again != manifest) Fail("a manifest does not read back as it was written");
    }
    parsed.push_back(Blank(manifest ? manifest->UniqueId : std::nullopt) ? std::nullopt : manifest);
  }

  const auto located = ModPackageLocator(logging::Logger()).Locate(mods);
  // Each id's first folder with a readable manifest is the candidate.
  std::map<std::string, ModManifest> candidates;
  for (const auto& m : parsed)
    if (m) candidates.emplace(*m->UniqueId, *m);
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < located.size(); ++i) {
    const auto& m = located[i].Manifest;
    if (Blank(m.UniqueId)) Fail("a located mod has no UniqueId");
    if (!position.emplace(*m.UniqueId, i).second) Fail("two located mods share a UniqueId");
    auto it = candidates.find(*m.UniqueId);
    if (it == candidates.end() || !(it->second == m))
      Fail("a located mod is not its id's first readable manifest");
  }
  for (const auto& [id, m] : candidates) {
    const auto at = position.find(id);
    bool ready = true;
    for (const auto& dep : m.Dependencies.value_or(std::vector<ModManifest::ModDependency>{})) {
      if (Blank(dep.UniqueId)) continue;
      const auto dep_at = position.find(*dep.UniqueId);
      const bool placed = dep_at != position.end() && (at == position.end() || dep_at->second < at->second);
      if (!placed ||
          !ModPackageLocator::IsVersionSatisfied(candidates.at(*dep.UniqueId).Version, dep.MinimumVersion))
        ready = false;
    }
    if (at != position.end() && !ready)
      Fail("the mod '" + id + "' is located without its dependencies before it");
    if (at == position.end() && ready)
      Fail("the mod '" + id + "' is left out though its dependencies are located");
  }
  return 0;
}

}  // namespace
}  // namespace halvern::api::loader

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return halvern::api::loader::FuzzOne(data, size);
}
