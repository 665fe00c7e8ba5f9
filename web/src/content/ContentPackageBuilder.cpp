#include "halvern/web/content/ContentPackageBuilder.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "halvern/web/content/ContentPaths.hpp"
#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

namespace {

constexpr std::array<std::string_view, 26> kStoredExtensions = {
    ".pak", ".ucas", ".utoc", ".zip", ".7z",   ".rar",  ".gz",  ".br",   ".zst",
    ".xz",  ".cab",  ".png",  ".jpg", ".jpeg", ".webp", ".gif", ".ktx2", ".ogg",
    ".mp3", ".opus", ".wem",  ".bnk", ".mp4",  ".webm", ".bk2", ".usm"};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Paths compared the way a Windows file system does (ASCII case folded).
std::string FoldKey(std::string_view path) { return Lower(path); }

}  // namespace

bool ContentPackageBuilder::IsCompressible(std::string_view path) {
  auto name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return true;
  const auto ext = name.substr(dot);
  for (auto stored : kStoredExtensions)
    if (EqualsIgnoreCase(stored, ext)) return false;
  return true;
}

std::string ContentPackageBuilder::HashPackage(const std::vector<ContentFile>& files) {
  std::string text;
  for (const auto& f : files) {
    text += f.Sha256;
    text += ' ';
    text += std::to_string(f.Size);
    text += ' ';
    text += f.Path;
    text += '\n';
  }
  return Sha256Hex(text);
}

MappedRemoteFile ContentPackageBuilder::MapRemoteFile(const RemoteFileEntry& entry,
                                                      const PathMapping& mapping) {
  std::string normalized, refusal;
  if (!ContentPaths::TryNormalize(entry.Path.value_or(""), normalized, refusal))
    throw ContentPackageException("remote file: " + refusal);
  const std::string path = entry.Path.value_or("");
  if (!entry.Url || !ContentPaths::IsRemoteUrl(*entry.Url))
    throw ContentPackageException("remote file '" + path + "' needs an absolute http or https url");
  if (!entry.Sha256 || !ContentPaths::IsSha256(*entry.Sha256))
    throw ContentPackageException("remote file '" + path + "' needs a sha256 of 64 hex digits");
  if (!entry.Size || *entry.Size < 0)
    throw ContentPackageException("remote file '" + path + "' needs a non-negative size");
  return MappedRemoteFile{mapping(normalized), *entry.Url, Lower(*entry.Sha256), *entry.Size};
}

BuiltPackage ContentPackageBuilder::Build(const std::string& kind, const std::string& id,
                                          const std::vector<LocalContentFile>& local_files,
                                          const std::vector<MappedRemoteFile>& remote_files,
                                          FileHashCache& cache) {
  std::map<std::string, const LocalContentFile*> locals;
  for (const auto& f : local_files) {
    auto [it, added] = locals.emplace(FoldKey(f.Path), &f);
    if (!added)
      throw ContentPackageException("'" + f.Path + "' and '" + it->second->Path +
                                    "' are the same file on Windows");
  }
  std::map<std::string, const MappedRemoteFile*> remotes;
  for (const auto& r : remote_files)
    if (!remotes.emplace(FoldKey(r.Path), &r).second)
      throw ContentPackageException("remote file '" + r.Path + "' is listed twice");

  BuiltPackage built;
  std::vector<ContentFile> files;
  for (const auto& f : local_files) {
    std::string sha;
    std::int64_t size = 0;
    if (f.Bytes) {
      sha = Sha256Hex(*f.Bytes);
      size = static_cast<std::int64_t>(f.Bytes->size());
    } else {
      sha = cache.GetSha256(*f.FullPath);
      size = static_cast<std::int64_t>(std::filesystem::file_size(*f.FullPath));
    }
    std::optional<std::vector<std::string>> urls;
    if (auto it = remotes.find(FoldKey(f.Path)); it != remotes.end()) {
      const auto& remote = *it->second;
      if (remote.Sha256 != sha || remote.Size != size)
        throw ContentPackageException("the local copy of remote file '" + remote.Path +
                                      "' does not match its sha256 and size");
      urls = std::vector<std::string>{remote.Url};
      remotes.erase(it);
    }
    files.emplace_back(f.Path, size, sha, true, std::move(urls));
    if (!built.Blobs.count(sha))
      built.Blobs.emplace(sha, BlobSource{f.FullPath, f.Bytes, IsCompressible(f.Path), f.Folder});
  }
  for (const auto& r : remote_files)
    if (remotes.count(FoldKey(r.Path)))
      files.emplace_back(r.Path, r.Size, r.Sha256, false, std::vector<std::string>{r.Url});
  // Ordinal order of the UTF-16 code units; UTF-8 byte order agrees outside
  // the supplementary planes, which portable paths do not use in practice.
  std::stable_sort(files.begin(), files.end(),
                   [](const ContentFile& a, const ContentFile& b) { return a.Path < b.Path; });
  auto hash = HashPackage(files);
  built.Package = ContentPackage(kind, id, std::move(hash), std::move(files));
  return built;
}

}  // namespace halvern::relay::web
