#pragma once
// The handlers of the client content rows (EndpointExtensions.cpp keeps the
// rows): the content index and blobs (/api/content), the mod list
// (/api/mods), the server card and its assets (/api/card), and the save
// files (/api/save). They only read what the content build made at start,
// except the save routes, which read and replace their files through
// SaveFileStore. Request threads, any number at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "halvern/native/Guid.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ServiceCollection.hpp"
#include "halvern/web/http/UploadFile.hpp"
#include "halvern/web/routing/RouteTable.hpp"

namespace halvern::relay::web {

struct ContentEndpoints {
  // Blobs may be cached for a year: their name is their content's hash.
  static constexpr std::string_view kBlobCacheControl = "private, max-age=31536000, immutable";
  static constexpr std::string_view kStoredMediaType = "application/vnd.halvern.stored";
  static BoundHandler GetIndex();
  static BoundHandler GetBlob();
  // A file that exists (a mod's, the card's, a save) but found no
  // descriptor: 503 with Retry-After, never the 404 that a game client
  // would take for the file gone.
  static ResultPtr RetryFileLater();
};

struct ModsEndpoints {
  static BoundHandler GetMods();
};

struct CardEndpoints {
  static constexpr std::string_view kNoStore = "no-cache";
  static BoundHandler GetCard();
  static BoundHandler GetAsset();
};

// The save files of the save routes: <folder>/world.sav and
// <folder>/players/player_<N-form GUID>.sav, a store of their own (the
// relay's save archives are other files). A replacement is written to a
// temporary file beside the target, flushed to disk and renamed over it
// (the folder flushed too), one replacement per file at a time, so a broken
// upload, a crash or two uploads at once never leave a damaged file and a
// download sees the old or the new content whole. An upload the server
// wrote to an `UploadFile` beside its target as it arrived is flushed and
// renamed the same way (`Commit`); the upload files a crash left are
// removed when the store is made, before the server serves. Any thread.
class SaveFileStore {
 public:
  SaveFileStore(std::filesystem::path folder, std::uint64_t max_upload_bytes);
  const std::filesystem::path& Folder() const noexcept { return folder_; }
  std::uint64_t MaxUploadBytes() const noexcept { return max_upload_bytes_; }
  std::filesystem::path WorldFile() const { return folder_ / "world.sav"; }
  std::filesystem::path PlayerFile(const native::Guid& user) const;
  // Replaces `file` with `bytes` as an upload would (a file beside it,
  // flushed and renamed over it). Throws IOException, the file as it was.
  void Replace(const std::filesystem::path& file, std::string_view bytes);
  // Replaces the upload's target with the upload (flushed, renamed, the
  // folder flushed). Throws IOException, the target left as it was (or,
  // when only the folder's flush failed, replaced but maybe not for good).
  void Commit(UploadFile& upload);
  // Makes the folder of `file` (and its parents) when missing; one that
  // cannot be made leaves the file's creation there to fail and say why.
  static void MakeFolderOf(const std::filesystem::path& file) noexcept;
  // Removes the upload files a stop or crash left in the store's folders: how many.
  std::size_t RemoveLeftUploads() const;

  // Tests only: called before each step ("write", "sync", "rename"); a hook
  // that throws stops the replacement there, as a crash would.
  using StepHook = std::function<void(std::string_view step)>;
  void SetStepHookForTesting(StepHook hook) { hook_ = std::move(hook); }
  // Tests only, before any upload: the replacements' flushes go through
  // `flusher` (none: the system's).
  void SetFlusherForTesting(std::shared_ptr<FileFlusher> flusher) { flusher_ = std::move(flusher); }

 private:
  struct Turn;
  std::shared_ptr<std::mutex> LockFor(const std::string& key);
  void Release(const std::string& key);
  std::filesystem::path folder_;
  std::uint64_t max_upload_bytes_;
  StepHook hook_;
  std::shared_ptr<FileFlusher> flusher_;
  std::mutex locks_mutex_;
  std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> locks_;
};

struct SaveEndpoints {
  static std::string GetPlayerSaveFileName(const native::Guid& user);
  static bool IsZipArchive(std::string_view bytes);
  static BoundHandler Download();
  static BoundHandler Upload();
  // On an upload's head: the file it replaces, from the route's type and
  // the caller the head verified (a player's save by the GUID of its
  // session or validated token); 400 for a type that is none, 401 for a
  // player's save without a player.
  static UploadPlace UploadPlaceOf(HttpContext& context);
  // The upload route's body limit: the store's (`Web:Limits:MaxSaveUploadBytes`).
  static std::uint64_t UploadLimit(WebServices& services);
};

// The content and save services as one web feature: the content build and
// the card check run at the web host's start (before it listens), the remote
// file check starts right after and is stopped with the host.
struct ContentFeature {
  static constexpr std::uint64_t kDefaultMaxSaveUploadBytes = 16 * 1024 * 1024;
  static void AddContent(server::host::ServiceCollection& services,
                         const server::host::Configuration& configuration);
};

}  // namespace halvern::relay::web
