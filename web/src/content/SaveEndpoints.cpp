#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "halvern/native/Errors.hpp"
#include "halvern/web/auth/Permission.hpp"
#include "halvern/web/auth/WebAuthentication.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/content/ContentEndpoints.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/http/FileHold.hpp"
#include "halvern/web/http/OpenedFileTable.hpp"
#include "halvern/web/http/RetryLater.hpp"
#include "halvern/web/pipeline/StaticFiles.hpp"
#include "halvern/web/primitives/Error.hpp"
#include "halvern/web/primitives/HelperExtensions.hpp"

namespace halvern::relay::web {

namespace fs = std::filesystem;

namespace {

// Creates the folder (and its parents), flushing each new entry into its parent.
void CreateFolder(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  CreateFolder(dir.parent_path());
  fs::create_directory(dir);
  FlushFolder(dir.parent_path());
}

bool IsGameToken(const ClaimsIdentity& identity) {
  for (const auto& c : identity.claims)
    if (c.type == claim_types::Scope && c.value == kGameScope) return true;
  return false;
}

// Who may reach the save routes: the API key, an administrator session or a
// game client's token. A bearer token without the game scope may not.
bool IsSaveCaller(const ClaimsPrincipal& user) {
  for (const auto& identity : user.identities)
    if (identity.authentication_type == "ApiKey" ||
        identity.authentication_type == kSessionAuthenticationType || IsGameToken(identity))
      return true;
  return false;
}

// The shared world save is written only by the API key, an administrator
// session with the settings right, or the game token of a user who holds it.
bool MayWriteWorldSave(HttpContext& context) {
  const auto& user = context.User();
  for (const auto& identity : user.identities) {
    if (identity.authentication_type == "ApiKey") return true;
    if (identity.authentication_type != kSessionAuthenticationType) continue;
    ClaimsPrincipal session;
    session.identities = {identity};
    if (ClaimsPrincipalExtensions::IsSuperuser(session)) return true;
    for (const auto& p : ClaimsPrincipalExtensions::GetPermissions(session))
      if (p == Permission::SettingsManage) return true;
  }
  auto guid = HelperExtensions::GetUserGuid(context);
  if (!guid) return false;
  auto users = context.Services().Get<IUserRepository>();
  auto permissions = context.Services().Get<IPermissionRepository>();
  if (!users || !permissions) return false;
  auto entity = users->GetBySubjectId(guid->ToString());
  if (!entity || !entity->IsActive) return false;
  if (entity->IsSuperuser) return true;
  for (const auto& p : permissions->GetPermissions(entity->Id))
    if (p == Permission::SettingsManage) return true;
  return false;
}

// The save opened for its download; none when there is none. The answer is
// read from this descriptor piece by piece, so a save the store replaces
// meanwhile (by a rename over it) arrives as the file that was opened, whole.
// Every download of the same save shares one descriptor. `short_of`: none
// for want of descriptors or memory (not for want of the save).
std::shared_ptr<const OpenedFile> OpenSave(const fs::path& path, bool& short_of) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  short_of = fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return OpenedFileTable::Saves().Share(fd, st, path.string());
}

// The media type from the save's first bytes: a ZIP archive or plain bytes.
std::string SaveMediaType(const OpenedFile& save) {
  char first[4];
  const bool zip = ::pread(save.Fd(), first, sizeof first, 0) == static_cast<ssize_t>(sizeof first) &&
                   SaveEndpoints::IsZipArchive(std::string_view(first, sizeof first));
  return zip ? "application/zip" : "application/octet-stream";
}

ResultPtr InvalidFileType() { return Results::BadRequest(primitives::Error{"Save.InvalidFileType"}); }

// The file a request's type names (a player's own by the caller's subject),
// or the answer that refuses it.
std::variant<fs::path, ResultPtr> FileOf(SaveFileType type, HttpContext& context,
                                         const SaveFileStore& store) {
  if (type == SaveFileType::WorldSave) return store.WorldFile();
  if (type != SaveFileType::PlayerSave) return InvalidFileType();
  auto guid = HelperExtensions::GetUserGuid(context);
  if (!guid) return Results::Unauthorized();
  return store.PlayerFile(*guid);
}

ResultPtr FileAnswer(std::shared_ptr<const OpenedFile> save, const std::string& name) {
  return std::make_shared<CallbackResult>([save = std::move(save), name](HttpContext& context) {
    context.Response().status = 200;
    context.Response().headers.Set("Content-Disposition",
                                   "attachment; filename=" + name + "; filename*=UTF-8''" + name);
    SendFile(context, save, SaveMediaType(*save), FileSendOptions{false, false});
  });
}

// The save and its hold in the ledger as one: whoever holds the file (the
// answer's source, the response) holds what it is charged.
std::shared_ptr<const OpenedFile> WithHold(std::shared_ptr<const OpenedFile> save,
                                           std::shared_ptr<FileHold> hold) {
  struct Both {
    std::shared_ptr<const OpenedFile> save;
    std::shared_ptr<FileHold> hold;
  };
  const OpenedFile* file = save.get();
  auto both = std::make_shared<Both>(Both{std::move(save), std::move(hold)});
  return std::shared_ptr<const OpenedFile>(std::move(both), file);
}

}  // namespace

SaveFileStore::SaveFileStore(fs::path folder, std::uint64_t max_upload_bytes)
    : folder_(std::move(folder)), max_upload_bytes_(max_upload_bytes) {}

fs::path SaveFileStore::PlayerFile(const native::Guid& user) const {
  return folder_ / "players" / SaveEndpoints::GetPlayerSaveFileName(user);
}

std::shared_ptr<std::mutex> SaveFileStore::LockFor(const std::string& key) {
  std::lock_guard lock(locks_mutex_);
  auto& slot = locks_[key];
  if (!slot.first) slot.first = std::make_shared<std::mutex>();
  ++slot.second;
  return slot.first;
}

void SaveFileStore::Release(const std::string& key) {
  std::lock_guard lock(locks_mutex_);
  auto it = locks_.find(key);
  if (it != locks_.end() && --it->second.second == 0) locks_.erase(it);
}

// One replacement of a file at a time.
struct SaveFileStore::Turn {
  Turn(SaveFileStore& s, const fs::path& file)
      : store(s), key(file.string()), mutex(s.LockFor(key)), lock(*mutex) {}
  ~Turn() {
    lock.unlock();
    store.Release(key);
  }
  SaveFileStore& store;
  std::string key;
  std::shared_ptr<std::mutex> mutex;
  std::unique_lock<std::mutex> lock;
};

void SaveFileStore::MakeFolderOf(const fs::path& file) noexcept {
  // A folder that cannot be made fails the upload file's own creation
  // beside it, which is logged with its cause and answered 500.
  try {
    CreateFolder(file.parent_path());
  } catch (const std::exception&) {
  }
}

std::size_t SaveFileStore::RemoveLeftUploads() const {
  return UploadFile::RemoveLeftovers(folder_) + UploadFile::RemoveLeftovers(folder_ / "players");
}

void SaveFileStore::Commit(UploadFile& upload) {
  // The flush needs no turn (the upload's file is its own): only the
  // rename waits for another replacement of the same save.
  FileFlusher& flusher = flusher_ ? *flusher_ : SystemFileFlusher();
  if (hook_) hook_("sync");
  upload.Sync(flusher);
  const Turn turn(*this, upload.Target());
  if (hook_) hook_("rename");
  upload.MoveOverTarget(flusher);
  // The version replaced stays on disk for the answers still reading it:
  // their callers hold it from here on.
  FileHold::Replaced(upload.Target());
}

void SaveFileStore::Replace(const fs::path& file, std::string_view bytes) {
  CreateFolder(file.parent_path());
  std::error_code ec;
  auto upload = UploadFile::Create(file, bytes.size(), ec);
  if (!upload) throw IOException("Could not make a file beside '" + file.string() + "': " + ec.message());
  if (hook_) hook_("write");
  if (!upload->Write(bytes)) throw IOException("Could not write '" + upload->Path().string() + "'");
  Commit(*upload);
}

std::string SaveEndpoints::GetPlayerSaveFileName(const native::Guid& user) {
  return "player_" + user.ToString('N') + ".sav";
}

bool SaveEndpoints::IsZipArchive(std::string_view bytes) {
  return bytes.size() > 3 && bytes[0] == 0x50 && bytes[1] == 0x4B && bytes[2] == 0x03 && bytes[3] == 0x04;
}

BoundHandler SaveEndpoints::Download() {
  return Bind(
      [](SaveFileType type, HttpContext& context) -> ResultPtr {
        if (!IsSaveCaller(context.User())) return Results::Status(403);
        auto store = context.Services().GetRequired<SaveFileStore>();
        std::error_code ec;
        if (!fs::is_directory(store->Folder(), ec)) return Results::NotFound();
        auto named = FileOf(type, context, *store);
        if (auto* refused = std::get_if<ResultPtr>(&named)) return *refused;
        const fs::path& file = std::get<fs::path>(named);
        // Its descriptor (and, were the save replaced under it, its disk)
        // is the caller's: taken before the file is opened. Its answer's
        // progress judges it when a replaced version is wanted for room.
        const auto account = WebAuthentication::AccountOf(context.User());
        auto hold =
            FileHold::Take(context.Request().seat, account, !account.empty(), context.Request().answer);
        if (!hold) return ContentEndpoints::RetryFileLater();
        bool short_of = false;
        auto save = OpenSave(file, short_of);
        if (!save) return short_of ? ContentEndpoints::RetryFileLater() : Results::NotFound();
        hold->Holds(*save);
        return FileAnswer(WithHold(std::move(save), std::move(hold)), file.filename().string());
      },
      Value<SaveFileType>("type"), Context("context"));
}

namespace {

// The player the head verified: a validated token's subject first, as the
// whole request's caller puts it before a session's.
std::optional<native::Guid> PlayerOfHead(const HttpContext& context) {
  for (const auto& claim : context.Admitted().bearer.claims)
    if (claim.type == claim_types::Subject) return ParseGuidText(claim.value);
  return HelperExtensions::GetUserGuid(context.User());
}

}  // namespace

UploadPlace SaveEndpoints::UploadPlaceOf(HttpContext& context) {
  const auto text = context.RouteValue("type");
  const auto type = text ? ValueParser<SaveFileType>::Parse(*text) : std::nullopt;
  // A text that is no type is the binding's bare 400; a number that names
  // no save is the handler's.
  if (!type) return {{}, 400};
  if (*type != SaveFileType::WorldSave && *type != SaveFileType::PlayerSave)
    return {{}, 400, InvalidFileType()};
  // Who may write a save at all, as the handler would answer: a token
  // without the game scope holds no room for a body it may not send.
  if (!IsSaveCaller(context.User()) && !IsGameToken(context.Admitted().bearer)) return {{}, 403};
  const auto store = context.Services().GetRequired<SaveFileStore>();
  fs::path file;
  if (*type == SaveFileType::WorldSave) {
    file = store->WorldFile();
  } else {
    const auto player = PlayerOfHead(context);
    if (!player) return {{}, 401};
    file = store->PlayerFile(*player);
  }
  SaveFileStore::MakeFolderOf(file);
  return {std::move(file), 0};
}

std::uint64_t SaveEndpoints::UploadLimit(WebServices& services) {
  if (!services.IsService<SaveFileStore>()) return ContentFeature::kDefaultMaxSaveUploadBytes;
  return services.GetRequired<SaveFileStore>()->MaxUploadBytes();
}

BoundHandler SaveEndpoints::Upload() {
  return Bind(
      [](SaveFileType type, HttpContext& context) -> ResultPtr {
        if (!IsSaveCaller(context.User())) return Results::Status(403);
        auto store = context.Services().GetRequired<SaveFileStore>();
        if (type == SaveFileType::WorldSave && !MayWriteWorldSave(context)) return Results::Status(403);
        auto named = FileOf(type, context, *store);
        if (auto* refused = std::get_if<ResultPtr>(&named)) return *refused;
        const fs::path& file = std::get<fs::path>(named);
        auto& request = context.Request();
        const auto size = request.body_file ? request.body_file->Size() : request.body.size();
        if (size > store->MaxUploadBytes()) return Results::Status(413);
        if (!request.body_file) {
          store->Replace(file, request.body);
          return Results::NoContent();
        }
        // Written as it came beside the file its head named, which must be
        // the one the whole request names.
        if (request.body_file->Target() != file)
          throw InvalidOperationException("An upload's head named another file than its request");
        store->Commit(*request.body_file);
        return Results::NoContent();
      },
      Value<SaveFileType>("type"), Context("context"));
}

}  // namespace halvern::relay::web
