#pragma once
// Content packages: the files of the mod loader or of one mod, each with its
// portable path, size and SHA-256, hosted (served as a blob named by its
// hash) or remote (fetched from its URL) or both, and the package hash over
// that list. The builder validates remote entries, hashes local files through
// the hash cache, refuses duplicates and local copies that disagree with
// their remote entries, sorts the files and collects the blob sources.
// Used by the content build only, one file at a time; the results are
// immutable and read by request threads without locks.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/web/WebRecords.hpp"
#include "halvern/web/content/FileHashCache.hpp"

namespace halvern::relay::web {

// Why a package cannot be offered; the message is logged as the reason.
class ContentPackageException : public Exception {
 public:
  using Exception::Exception;
};

// Where a blob's bytes come from: a file on disk (which must still lie inside
// `Folder` when it is opened to be served) or bytes in memory.
struct BlobSource {
  std::optional<std::string> FullPath;
  std::shared_ptr<const std::string> Bytes;  // null: on disk
  bool Compressible = true;
  std::optional<std::string> Folder;  // the listed folder of FullPath
};

struct LocalContentFile {
  std::string Path;
  std::optional<std::string> FullPath;
  std::shared_ptr<const std::string> Bytes;
  std::optional<std::string> Folder;  // the folder FullPath was listed in
};

struct MappedRemoteFile {
  std::string Path;
  std::string Url;
  std::string Sha256;  // lowercase
  std::int64_t Size = 0;
};

struct BuiltPackage {
  ContentPackage Package;
  std::map<std::string, BlobSource> Blobs;
};

struct ContentPackageBuilder {
  using PathMapping = std::function<std::string(const std::string&)>;

  static BuiltPackage Build(const std::string& kind, const std::string& id,
                            const std::vector<LocalContentFile>& local_files,
                            const std::vector<MappedRemoteFile>& remote_files, FileHashCache& cache);
  static MappedRemoteFile MapRemoteFile(const RemoteFileEntry& entry, const PathMapping& mapping);
  // "<sha256> <size> <path>\n" per file, hashed.
  static std::string HashPackage(const std::vector<ContentFile>& files);
  // False for the extensions of already-compressed formats (".png", ".zip", ...).
  static bool IsCompressible(std::string_view path);
};

}  // namespace halvern::relay::web
