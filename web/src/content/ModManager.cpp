#include "halvern/web/content/ModManager.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "halvern/api/ModManifest.hpp"
#include "halvern/api/ModPackageLocator.hpp"
#include "halvern/json/JsonException.hpp"
#include "halvern/server/logging/RelayLogging.hpp"
#include "halvern/web/content/ContentPaths.hpp"
#include "halvern/web/http/HttpContext.hpp"
#include "halvern/web/json/WebJson.hpp"
#include "halvern/web/pipeline/ServedFolder.hpp"

namespace halvern::relay::web {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModsFolder = "mods";
constexpr std::string_view kLoaderFolder = "modloader";
constexpr std::string_view kClientFolder = "client";
constexpr std::string_view kServerFolder = "server";
constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kRemoteFilesFile = "remote-files.json";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IOException("Could not open '" + path.string() + "'");
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw IOException("Could not read '" + path.string() + "'");
  return text.str();
}

std::string NormalizeOrThrow(std::string_view path) {
  std::string normalized, refusal;
  if (!ContentPaths::TryNormalize(path, normalized, refusal)) throw ContentPackageException(refusal);
  return normalized;
}

struct ListedFile {
  std::string Relative;  // "/" path under the root
  fs::path Full;
  std::string Real;      // links resolved; empty when it could not be opened
  bool Outside = false;  // the opened file lies outside the root
};

// Every regular file under `root`, recursively, in name order. Dot-prefixed
// files and folders are left out, so ".git/" or ".env" beside a mod's content
// is never offered. Each file is opened to find where it really lies (see
// `Leaves`).
std::vector<ListedFile> ListFiles(const fs::path& root) {
  const ServedFolder folder(root);
  std::vector<ListedFile> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (!name.empty() && name.front() == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    ServedFolder::Refusal refusal{};
    auto file = folder.Open(it->path(), &refusal);
    out.push_back({it->path().lexically_relative(root).generic_string(), it->path(),
                   file ? file->RealPath() : std::string(), refusal == ServedFolder::Refusal::Outside});
  }
  std::sort(out.begin(), out.end(),
            [](const ListedFile& a, const ListedFile& b) { return a.Relative < b.Relative; });
  return out;
}

// A file whose opened copy lies outside its listed folder (a link that leaves
// it) is skipped with one Warning, as the blob route would refuse it.
bool Leaves(const ListedFile& listed, const fs::path& root, const logging::Logger& logger) {
  if (!listed.Outside) return false;
  logger.Warning("Skipping {File} in {Folder}: it links outside the folder, so it is not offered",
                 listed.Relative, root.string());
  return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

api::loader::ModManifest ToLoaderManifest(const ModManifest& m) {
  api::loader::ModManifest out;
  out.UniqueId = m.UniqueId;
  out.Name = m.Name;
  out.Version = m.Version;
  out.Author = m.Author;
  out.Link = m.Link;
  out.Description = m.Description;
  std::vector<api::loader::ModManifest::ModDependency> deps;
  for (const auto& d : m.Dependencies) deps.push_back({d.UniqueId, d.MinimumVersion});
  out.Dependencies = std::move(deps);
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

ModManager::ModManager(fs::path base_directory)
    : logger_(logging::GetLogger("Halvern.Relay.Web.Mods.ModManager")),
      base_(base_directory.empty() ? server::ProgramDirectory() : std::move(base_directory)) {}

const BlobSource* ModManager::FindBlob(const std::string& sha256) const {
  auto it = blobs_.find(sha256);
  return it == blobs_.end() ? nullptr : &it->second;
}

void ModManager::AddBlobs(const BuiltPackage& built) {
  for (const auto& [hash, source] : built.Blobs) blobs_.emplace(hash, source);
}

void ModManager::RebuildModDownloadCache() {
  client_mods_.clear();
  mods_.clear();
  blobs_.clear();
  content_index_.reset();
  content_index_failed_ = false;

  std::error_code ec;
  if (fs::exists(base_ / ".archive-cache", ec)) fs::remove_all(base_ / ".archive-cache");

  auto cache = FileHashCache::Load(base_ / ".content-cache" / "hashes.json", logger_);
  auto loader = BuildLoaderPackage(cache);

  std::vector<ContentPackage> packages;
  std::vector<std::string> offered;
  std::vector<ModFolderEntry> entries;
  const auto mods_dir = base_ / kModsFolder;
  if (fs::is_directory(mods_dir, ec)) {
    std::vector<fs::path> folders;
    for (const auto& d : fs::directory_iterator(mods_dir))
      if (d.is_directory()) folders.push_back(d.path());
    // The listing order is the file system's; name order keeps it stable.
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders)
      if (auto entry = ScanModFolder(folder)) entries.push_back(std::move(*entry));
  }

  std::vector<std::string> server_only;
  for (const auto& e : entries) {
    if (e.Client ||
        std::find(server_only.begin(), server_only.end(), *e.Manifest.UniqueId) != server_only.end())
      continue;
    server_only.push_back(*e.Manifest.UniqueId);
    logger_.Information(
        "Mod {ModId} is server-only (no {ClientFolder} folder), so it is not offered to clients",
        *e.Manifest.UniqueId, std::string(kClientFolder));
  }

  for (const auto& entry : SortByLoadOrder(std::move(entries))) {
    if (entry.Client) {
      OfferMod(entry, server_only, cache, packages, offered);
    } else {
      mods_.emplace_back("", entry.Manifest);
      logger_.Information("Loaded server-only mod: {ModName} v{ModVersion} from {ModDir}",
                          entry.Manifest.Name.value_or(""), entry.Manifest.Version.value_or(""),
                          entry.FolderPath.string());
    }
  }

  cache.Save();
  hashed_files_ = cache.HashedFiles();

  if (loader) {
    std::vector<ContentPackage> all;
    all.push_back(std::move(*loader));
    for (auto& p : packages) all.push_back(std::move(p));
    content_index_ = ContentIndex(1, std::move(all));
  } else if (!content_index_failed_) {
    logger_.Warning("No {ModloaderFolder} folder, so /api/content/index answers 404 and no client can join",
                    std::string(kLoaderFolder));
  }
}

std::optional<ContentPackage> ModManager::BuildLoaderPackage(FileHashCache& cache) {
  const auto folder = base_ / kLoaderFolder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  try {
    std::vector<LocalContentFile> locals;
    for (const auto& listed : ListFiles(folder)) {
      const auto path = NormalizeOrThrow(listed.Relative);
      if (path == kRemoteFilesFile || Leaves(listed, folder, logger_)) continue;
      if (ContentPaths::IsLoaderPath(path)) {
        locals.push_back({path, listed.Full.string(), nullptr, folder.string()});
      } else {
        logger_.Warning(
            "Ignoring {File} in the {ModloaderFolder} folder: only {Game} and {AppData} are installed", path,
            std::string(kLoaderFolder), std::string("@GAME/"), std::string("@APPDATA/"));
      }
    }
    std::vector<MappedRemoteFile> remotes;
    const auto remote_path = folder / kRemoteFilesFile;
    if (fs::is_regular_file(remote_path, ec)) {
      std::optional<RemoteFilesDocument> document;
      std::string error;
      if (!ReadContractJson<RemoteFilesDocument>(ReadText(remote_path), document, error))
        throw json::JsonException(error);
      if (document && document->RemoteFiles)
        for (const auto& entry : *document->RemoteFiles)
          remotes.push_back(ContentPackageBuilder::MapRemoteFile(entry, &ModManager::MapLoaderRemotePath));
    }
    auto built = ContentPackageBuilder::Build("loader", std::string(kLoaderFolder), locals, remotes, cache);
    AddBlobs(built);
    logger_.Information("Loaded the modloader from {ModloaderFolder} (#{Hash})", folder.string(),
                        built.Package.Hash);
    return std::move(built.Package);
  } catch (const ContentPackageException& e) {
    logger_.Error(
        "The {ModloaderFolder} folder cannot be offered, so /api/content/index answers 500: {Reason}",
        folder.string(), std::string(e.what()));
  } catch (const json::JsonException& e) {
    logger_.Error(
        "The {ModloaderFolder} folder cannot be offered, so /api/content/index answers 500: {Reason}",
        folder.string(), std::string(e.what()));
  }
  content_index_failed_ = true;
  return std::nullopt;
}

std::optional<ModManager::ModFolderEntry> ModManager::ScanModFolder(const fs::path& folder) const {
  const auto manifest_path = folder / kManifestFile;
  std::error_code ec;
  if (!fs::exists(manifest_path, ec)) {
    logger_.Warning("{ModDir} does not contain a {ManifestFile}", folder.string(),
                    std::string(kManifestFile));
    return std::nullopt;
  }
  const std::string text = ReadText(manifest_path);
  std::optional<ModManifest> manifest;
  std::optional<RemoteFilesDocument> remote;
  std::string error;
  bool ok = ReadContractJson<ModManifest>(text, manifest, error) && manifest &&
            ReadContractJson<RemoteFilesDocument>(text, remote, error);
  // The load order and the client manifest need every id.
  if (ok && (!manifest->UniqueId || manifest->UniqueId->empty())) {
    ok = false;
    error = "the manifest has no UniqueId";
  }
  if (ok)
    for (const auto& d : manifest->Dependencies)
      if (!d.UniqueId) {
        ok = false;
        error = "a dependency has no UniqueId";
      }
  if (!ok) {
    json::JsonException e(error.empty() ? std::string("The JSON value is null.") : error);
    logger_.Error(e, "Failed to parse manifest.json in {ModDir}", folder.string());
    return std::nullopt;
  }
  ModFolderEntry entry;
  entry.FolderPath = folder;
  entry.FolderName = folder.filename().string();
  entry.Manifest = std::move(*manifest);
  if (remote && remote->RemoteFiles) entry.RemoteFiles = std::move(*remote->RemoteFiles);
  entry.Client = fs::is_directory(folder / kClientFolder, ec) || !entry.RemoteFiles.empty();
  return entry;
}

std::vector<LocalContentFile> ModManager::EnumerateClientFiles(const fs::path& mod_folder) const {
  std::vector<LocalContentFile> files;
  std::error_code ec;
  const auto client = mod_folder / kClientFolder;
  if (fs::is_directory(client, ec))
    for (const auto& listed : ListFiles(client)) {
      auto path = NormalizeOrThrow(listed.Relative);
      if (!Leaves(listed, client, logger_))
        files.push_back({std::move(path), listed.Full.string(), nullptr, client.string()});
    }
  // A root file may not lead into server/ by a link either.
  const auto server = ServedFolder(mod_folder / kServerFolder).RealPath();
  for (const auto& listed : ListFiles(mod_folder)) {
    const auto path = NormalizeOrThrow(listed.Relative);
    if (path == kManifestFile) continue;
    if (auto slash = path.find('/'); slash != std::string::npos) {
      const auto first = std::string_view(path).substr(0, slash);
      if (first == kClientFolder || first == kServerFolder) continue;
    }
    if (Leaves(listed, mod_folder, logger_)) continue;
    if (server && ServedFolder::IsInside(listed.Real, *server)) {
      logger_.Warning("Skipping {File} in {Folder}: it links into {ServerFolder}, so it is not offered", path,
                      mod_folder.string(), std::string(kServerFolder));
      continue;
    }
    files.push_back({path, listed.Full.string(), nullptr, mod_folder.string()});
  }
  return files;
}

std::string ModManager::MapModRemotePath(const std::string& path) {
  if (path.size() >= 7 && StartsWithIgnoreCase(path, "server/"))
    throw ContentPackageException("remote file '" + path + "' is under " + std::string(kServerFolder) +
                                  "/, which clients never get");
  std::string rest = path;
  if (path.size() >= 7 && StartsWithIgnoreCase(path, "client/")) rest = path.substr(7);
  if (EqualsIgnoreCase(rest, kManifestFile))
    throw ContentPackageException("remote file '" + path + "' would replace the mod's manifest.json");
  return rest;
}

std::string ModManager::MapLoaderRemotePath(const std::string& path) {
  if (ContentPaths::IsLoaderPath(path)) return path;
  throw ContentPackageException("remote file '" + path + "' must start with @GAME/ or @APPDATA/");
}

std::vector<ModManager::ModFolderEntry> ModManager::SortByLoadOrder(
    std::vector<ModFolderEntry> entries) const {
  // Repeated ids: no order can be calculated.
  std::map<std::string, std::vector<std::string>> folders_by_id;
  std::vector<std::string> first_seen;
  for (const auto& e : entries) {
    auto& list = folders_by_id[*e.Manifest.UniqueId];
    if (list.empty()) first_seen.push_back(*e.Manifest.UniqueId);
    list.push_back(e.FolderName);
  }
  for (const auto& id : first_seen)
    if (folders_by_id[id].size() > 1) {
      logger_.Error("Mods {Folders} all declare the uniqueId {ModId}, so no load order can be calculated",
                    Join(folders_by_id[id], ", "), id);
      return entries;
    }

  std::map<std::string, const ModManifest*> by_id;
  for (const auto& e : entries) by_id[*e.Manifest.UniqueId] = &e.Manifest;
  std::map<std::string, bool> visiting;
  std::vector<std::string> sorted;
  std::function<bool(const std::string&)> visit = [&](const std::string& id) -> bool {
    if (std::find(sorted.begin(), sorted.end(), id) != sorted.end()) return true;
    if (auto it = visiting.find(id); it != visiting.end() && it->second) {
      logger_.Error("Circular dependency detected involving mod: {ModId}", id);
      return false;
    }
    visiting[id] = true;
    for (const auto& dep : by_id.at(id)->Dependencies) {
      auto found = by_id.find(*dep.UniqueId);
      if (found == by_id.end()) {
        logger_.Error("Mod '{ModId}' depends on '{DepId}', but it was not found.", id, *dep.UniqueId);
        return false;
      }
      // Numbers compared as numbers: 1.10.0 comes after 1.9.0.
      if (!api::loader::ModPackageLocator::IsVersionSatisfied(found->second->Version, dep.MinimumVersion)) {
        logger_.Error("Mod '{ModId}' requires '{DepId}' version {MinVer} or higher, but found {ActualVer}.",
                      id, *dep.UniqueId, dep.MinimumVersion.value_or(""),
                      found->second->Version.value_or(""));
        return false;
      }
      if (!visit(*dep.UniqueId)) return false;
    }
    visiting[id] = false;
    sorted.push_back(id);
    return true;
  };
  for (const auto& e : entries)
    if (!visit(*e.Manifest.UniqueId)) {
      logger_.Error("No load order could be calculated, so mods are served in directory order");
      return entries;
    }
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < sorted.size(); ++i) position[sorted[i]] = i;
  std::stable_sort(entries.begin(), entries.end(), [&](const ModFolderEntry& a, const ModFolderEntry& b) {
    return position[*a.Manifest.UniqueId] < position[*b.Manifest.UniqueId];
  });
  logger_.Information("Mod load order: {Order}", Join(sorted, " -> "));
  return entries;
}

ModManifest ModManager::CreateClientManifest(const ModManifest& manifest,
                                             const std::vector<std::string>& server_only) const {
  std::vector<std::string> stripped;
  ModManifest client = manifest;
  client.Dependencies.clear();
  for (const auto& d : manifest.Dependencies) {
    if (std::find(server_only.begin(), server_only.end(), *d.UniqueId) != server_only.end())
      stripped.push_back(*d.UniqueId);
    else
      client.Dependencies.push_back(d);
  }
  if (stripped.empty()) return manifest;
  logger_.Information(
      "Stripped {Count} server-only dependency(ies) from {ModId} for the client: {Dependencies}",
      static_cast<std::int32_t>(stripped.size()), *manifest.UniqueId, Join(stripped, ", "));
  return client;
}

void ModManager::OfferMod(const ModFolderEntry& entry, const std::vector<std::string>& server_only,
                          FileHashCache& cache, std::vector<ContentPackage>& packages,
                          std::vector<std::string>& offered) {
  const auto client = CreateClientManifest(entry.Manifest, server_only);
  auto bytes = std::make_shared<const std::string>(
      api::loader::ModManifestSerializerContext::Serialize(ToLoaderManifest(client)));
  try {
    if (std::find(offered.begin(), offered.end(), *client.UniqueId) != offered.end())
      throw ContentPackageException("another mod folder already offers this uniqueId");
    auto locals = EnumerateClientFiles(entry.FolderPath);
    locals.push_back({std::string(kManifestFile), std::nullopt, bytes, std::nullopt});
    std::vector<MappedRemoteFile> remotes;
    for (const auto& r : entry.RemoteFiles)
      remotes.push_back(ContentPackageBuilder::MapRemoteFile(r, &ModManager::MapModRemotePath));
    auto built = ContentPackageBuilder::Build("mod", *client.UniqueId, locals, remotes, cache);
    AddBlobs(built);
    offered.push_back(*client.UniqueId);
    const auto hash = built.Package.Hash;
    packages.push_back(std::move(built.Package));
    client_mods_.emplace_back(hash, client);
    mods_.emplace_back(hash, entry.Manifest);
    logger_.Information("Loaded mod: {ModName} v{ModVersion} from {ModDir} (#{Hash})",
                        entry.Manifest.Name.value_or(""), entry.Manifest.Version.value_or(""),
                        entry.FolderPath.string(), hash);
  } catch (const ContentPackageException& e) {
    logger_.Error("Mod {ModId} in {ModDir} is not offered: {Reason}", *entry.Manifest.UniqueId,
                  entry.FolderPath.string(), std::string(e.what()));
    mods_.emplace_back("", entry.Manifest);
  }
}

}  // namespace halvern::relay::web
