/*
 * Finds mods in the subfolders of a directory and returns them in an order where dependencies come
 * before the mods that need them. Locate first collects one candidate per UniqueId, reading
 * manifests through TryReadManifest, then walks the dependencies depth-first and checks versions
 * with IsVersionSatisfied. A mod that cannot be used is logged as a warning and left out, and so
 * is each mod that depends on it; the rest still load.
 */
#include "halvern/api/ModPackageLocator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "halvern/native/Errors.hpp"

namespace halvern::api::loader {
namespace {

// A missing, empty or all-whitespace string counts as blank. The unsigned char parameter matters:
// isspace is undefined for negative values, which plain char can give for bytes above 127.
bool IsBlank(const std::optional<std::string>& s) {
  return !s || std::all_of(s->begin(), s->end(), [](unsigned char c) { return std::isspace(c); });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// 2 to 4 non-negative integer parts; missing parts count as 0.
std::optional<std::array<long long, 4>> ParseVersion(const std::string& text) {
  // Value-initialised to zeros, so "1.2" yields {1, 2, 0, 0} and equals "1.2.0".
  std::array<long long, 4> parts{};
  std::string s = Trim(text);
  int count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Refuses empty parts, as in "1..2" or "1.", and a fifth part. The limit of nine digits keeps
    // stoll from overflowing.
    if (part.empty() || part.size() > 9 || count == 4) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    parts[count++] = std::stoll(part);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // A single number such as "5" is not taken as a version, so the caller falls back to comparing
  // text.
  if (count < 2) return std::nullopt;
  return parts;
}

int CompareOrdinalIgnoreCase(std::string_view a, std::string_view b) {
  auto up = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; };
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    int d = up(static_cast<unsigned char>(a[i])) - up(static_cast<unsigned char>(b[i]));
    if (d != 0) return d;
  }
  // When one string is a prefix of the other, the shorter sorts first: "1.0" comes before
  // "1.0-beta".
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

// A blank minimum accepts everything, even a mod without a version. Two parsable versions compare
// part by part, so "1.10" satisfies "1.9" because 10 > 9, where text order would say no. If either
// fails to parse, as "1.0-beta" does, both are compared as text.
bool ModPackageLocator::IsVersionSatisfied(const std::optional<std::string>& found,
                                           const std::optional<std::string>& minimum) {
  if (IsBlank(minimum)) return true;
  if (!found) return false;
  auto f = ParseVersion(*found);
  auto m = ParseVersion(*minimum);
  if (f && m) return *f >= *m;
  return CompareOrdinalIgnoreCase(*found, *minimum) >= 0;
}

std::optional<ModManifest> ModPackageLocator::TryReadManifest(
    const std::filesystem::path& manifest_path) const {
  std::ifstream in(manifest_path, std::ios::binary);
  if (!in) {
    logger_.Warning("Skipping mod folder '{ModDir}': cannot read {ManifestFile}",
                    manifest_path.parent_path().string(), "manifest.json");
    return std::nullopt;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  // Drops a UTF-8 byte order mark, which the JSON parser would report as a syntax error.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::optional<ModManifest> manifest;
  try {
    manifest = ModManifestSerializerContext::Parse(text);
  } catch (const FormatException& ex) {
    logger_.Warning(ex, "Skipping mod folder '{ModDir}': its {ManifestFile} is invalid",
                    manifest_path.parent_path().string(), "manifest.json");
    return std::nullopt;
  }
  // Locate dereferences UniqueId without checking it, so a manifest must not get past here without
  // one.
  if (!manifest || IsBlank(manifest->UniqueId)) {
    logger_.Warning("Skipping mod folder '{ModDir}': its {ManifestFile} has no UniqueId",
                    manifest_path.parent_path().string(), "manifest.json");
    return std::nullopt;
  }
  return manifest;
}

std::vector<ModPackage> ModPackageLocator::Locate(const std::filesystem::path& mods_directory) const {
  std::error_code ec;
  if (!std::filesystem::is_directory(mods_directory, ec)) {
    logger_.Warning("Mods directory '{ModsDirectory}' not found", mods_directory.string());
    return {};
  }
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(mods_directory, ec))
    if (entry.is_directory(ec)) folders.push_back(entry.path());
  // Name order keeps the result the same on every file system.
  std::sort(folders.begin(), folders.end());

  std::vector<ModPackage> candidates;
  // Maps a UniqueId to its index in candidates. The lookup is case-sensitive, unlike the matching
  // of JSON keys.
  std::map<std::string, std::size_t, std::less<>> by_id;
  for (const auto& folder : folders) {
    auto manifest_path = folder / "manifest.json";
    if (!std::filesystem::is_regular_file(manifest_path, ec)) {
      logger_.Warning("Skipping mod folder '{ModDir}': it has no {ManifestFile}", folder.string(),
                      "manifest.json");
      continue;
    }
    auto manifest = TryReadManifest(manifest_path);
    if (!manifest) continue;
    // candidates.size() is the index this mod takes if it is pushed below. emplace leaves an
    // existing entry alone, so of two folders with the same id the first in name order wins.
    auto [it, added] = by_id.emplace(*manifest->UniqueId, candidates.size());
    if (!added) {
      logger_.Warning("Skipping mod '{ModId}' in '{ModDir}': '{OtherDir}' already has that UniqueId",
                      *manifest->UniqueId, folder.string(), candidates[it->second].Directory.string());
      continue;
    }
    candidates.push_back(ModPackage{folder, std::move(*manifest)});
  }

  // Depth-first: dependencies first, in declared order.
  enum class State { New, Visiting, Placed, Skipped };
  std::vector<State> state(candidates.size(), State::New);
  std::vector<std::size_t> order;
  // Returns whether mod i has been placed. The lambda receives itself as self because it cannot
  // name itself in its own body. References into candidates stay valid throughout, as nothing is
  // added or moved until the walk is over.
  auto visit = [&](auto&& self, std::size_t i) -> bool {
    if (state[i] == State::Placed) return true;
    if (state[i] == State::Skipped) return false;
    const ModManifest& m = candidates[i].Manifest;
    // Reaching a mod that is still being visited means a cycle. With A and B needing each other, A
    // visits B and B comes back to A, which is marked Skipped here; B then fails over A, and A
    // over B.
    if (state[i] == State::Visiting) {
      logger_.Warning("Skipping mod '{ModId}': circular dependency", *m.UniqueId);
      state[i] = State::Skipped;
      return false;
    }
    state[i] = State::Visiting;
    bool ok = true;
    if (m.Dependencies) {
      for (const auto& dep : *m.Dependencies) {
        if (IsBlank(dep.UniqueId)) continue;
        auto found = by_id.find(*dep.UniqueId);
        if (found == by_id.end()) {
          logger_.Warning("Skipping mod '{ModId}': it depends on '{DepId}', which was not found", *m.UniqueId,
                          *dep.UniqueId);
          ok = false;
          break;
        }
        const auto& dep_manifest = candidates[found->second].Manifest;
        if (!IsVersionSatisfied(dep_manifest.Version, dep.MinimumVersion)) {
          logger_.Warning(
              "Skipping mod '{ModId}': it requires '{DepId}' version {MinVer} or higher, but found "
              "{ActualVer}",
              *m.UniqueId, *dep.UniqueId, dep.MinimumVersion.value_or(""), dep_manifest.Version.value_or(""));
          ok = false;
          break;
        }
        if (!self(self, found->second)) {
          // A mod already marked Skipped by the cycle check has had its warning, so it does not
          // get a second one.
          if (state[i] != State::Skipped) {
            logger_.Warning("Skipping mod '{ModId}': its dependency '{DepId}' is skipped", *m.UniqueId,
                            *dep.UniqueId);
          }
          ok = false;
          break;
        }
      }
    }
    if (!ok || state[i] == State::Skipped) {
      state[i] = State::Skipped;
      return false;
    }
    state[i] = State::Placed;
    // Appended only after the dependencies have been placed, which gives the load order. If A
    // needs B and C, and both need D, the result is D, B, C, A.
    order.push_back(i);
    return true;
  };
  for (std::size_t i = 0; i < candidates.size(); ++i) visit(visit, i);

  std::vector<ModPackage> result;
  result.reserve(order.size());
  // Each index is in order at most once, since Placed is set once per mod, so no candidate is
  // moved from twice.
  for (std::size_t i : order) result.push_back(std::move(candidates[i]));
  return result;
}

}  // namespace halvern::api::loader
