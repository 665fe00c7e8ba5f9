#pragma once
// The client content of this server, built once at the web host's start from
// what lies beside the program: the mod loader's package (modloader/), one
// package per mod with client content (mods/<folder>/), the content index
// (loader first, then the mods in load order), the blob table from which
// every hosted file is served by its SHA-256, and the lists of offered and of
// all loaded mods. Dependencies order the mods (a mod after the mods it
// needs; versions compared by the mod loader's numeric rule), server-only
// dependencies are stripped from the client's copy of a manifest, and
// dot-prefixed files and folders are never offered. Built on the start-up
// thread before the server listens; read-only afterwards, so request threads
// read it without locks.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/web/WebRecords.hpp"
#include "halvern/web/content/ContentPackageBuilder.hpp"

namespace halvern::relay::web {

class ModManager {
 public:
  // `base_directory` is the program's folder (empty: that folder).
  explicit ModManager(std::filesystem::path base_directory = {});

  // Rebuilds all state. Unreadable files fail it (and the web host's start).
  void RebuildModDownloadCache();

  const std::optional<ContentIndex>& Index() const noexcept { return content_index_; }
  bool ContentIndexFailed() const noexcept { return content_index_failed_; }
  // (package hash, client manifest) of the mods offered to clients, in load order.
  const std::vector<std::pair<std::string, ModManifest>>& ClientMods() const noexcept { return client_mods_; }
  // (package hash or "", full manifest) of every loaded mod, in load order.
  const std::vector<std::pair<std::string, ModManifest>>& Mods() const noexcept { return mods_; }
  const BlobSource* FindBlob(const std::string& sha256) const;
  const std::filesystem::path& BaseDirectory() const noexcept { return base_; }
  // Files read and hashed by the last rebuild (the hash cache spared the rest).
  std::size_t HashedFiles() const noexcept { return hashed_files_; }

  struct ModFolderEntry {
    std::filesystem::path FolderPath;
    std::string FolderName;
    ModManifest Manifest;
    std::vector<RemoteFileEntry> RemoteFiles;
    bool Client = false;
  };

  // Mods after their dependencies (depth first, in the given order); the
  // given order when ids repeat or no order can be calculated.
  std::vector<ModFolderEntry> SortByLoadOrder(std::vector<ModFolderEntry> entries) const;
  // The manifest with the dependencies on server-only mods removed.
  ModManifest CreateClientManifest(const ModManifest& manifest,
                                   const std::vector<std::string>& server_only) const;
  static std::string MapModRemotePath(const std::string& path);
  static std::string MapLoaderRemotePath(const std::string& path);

 private:
  std::optional<ContentPackage> BuildLoaderPackage(FileHashCache& cache);
  std::optional<ModFolderEntry> ScanModFolder(const std::filesystem::path& folder) const;
  std::vector<LocalContentFile> EnumerateClientFiles(const std::filesystem::path& mod_folder) const;
  void OfferMod(const ModFolderEntry& entry, const std::vector<std::string>& server_only,
                FileHashCache& cache, std::vector<ContentPackage>& packages,
                std::vector<std::string>& offered);
  void AddBlobs(const BuiltPackage& built);

  logging::Logger logger_;
  std::filesystem::path base_;
  std::optional<ContentIndex> content_index_;
  bool content_index_failed_ = false;
  std::vector<std::pair<std::string, ModManifest>> client_mods_;
  std::vector<std::pair<std::string, ModManifest>> mods_;
  std::map<std::string, BlobSource> blobs_;
  std::size_t hashed_files_ = 0;
};

}  // namespace halvern::relay::web
