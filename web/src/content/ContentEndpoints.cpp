#include "halvern/web/content/ContentEndpoints.hpp"

#include "halvern/web/auth/WebAuthentication.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/content/ModManager.hpp"
#include "halvern/web/content/ServerCard.hpp"
#include "halvern/web/pipeline/StaticFiles.hpp"

namespace halvern::relay::web {

namespace {

HashedManifest ToHashed(const std::string& hash, const ModManifest& m) {
  return HashedManifest(hash, m.UniqueId, m.Name, m.Version, m.Author, m.Link, m.Description, m.Dependencies);
}

bool IsGameClient(const ClaimsPrincipal& user) {
  for (const auto& identity : user.identities)
    for (const auto& claim : identity.claims)
      if (EqualsIgnoreCase(claim.type, "scope") && claim.value == kGameScope) return true;
  return false;
}

}  // namespace

ResultPtr ContentEndpoints::RetryFileLater() {
  return std::make_shared<CallbackResult>([](HttpContext& context) { AnswerNoDescriptor(context); });
}

BoundHandler ContentEndpoints::GetIndex() {
  return Bind(
      [](const std::shared_ptr<ModManager>& mods) -> ResultPtr {
        if (mods->ContentIndexFailed()) return Results::Status(500);
        if (!mods->Index()) return Results::NotFound();
        return Results::Ok(*mods->Index());
      },
      Service<ModManager>("modManager"));
}

BoundHandler ContentEndpoints::GetBlob() {
  return Bind(
      [](const std::string& sha256, const std::shared_ptr<ModManager>& mods, HttpContext&) -> ResultPtr {
        const BlobSource* blob = mods->FindBlob(sha256);
        if (!blob) return Results::NotFound();
        const BlobSource source = *blob;
        return std::make_shared<CallbackResult>([source](HttpContext& context) {
          context.Response().headers.Set("Cache-Control", std::string(kBlobCacheControl));
          std::string type = source.Compressible ? "application/octet-stream" : std::string(kStoredMediaType);
          if (source.Bytes)
            SendBytes(context, *source.Bytes, std::move(type), true);
          else {
            // Opened under the folder it was listed in (a file without one is not served).
            bool busy = false;
            auto file = source.Folder
                            ? OpenForAnswer(context, ServedFolder(*source.Folder), *source.FullPath, busy)
                            : nullptr;
            if (busy) return AnswerNoDescriptor(context);
            SendFile(context, file, std::move(type), FileSendOptions{true, false});
          }
        });
      },
      Value<std::string>("sha256"), Service<ModManager>("modManager"), Context("http"));
}

BoundHandler ModsEndpoints::GetMods() {
  return Bind(
      [](const std::shared_ptr<ModManager>& mods, HttpContext& http) -> ResultPtr {
        const auto& list = IsGameClient(http.User()) ? mods->ClientMods() : mods->Mods();
        std::vector<HashedManifest> out;
        out.reserve(list.size());
        for (const auto& [hash, manifest] : list) out.push_back(ToHashed(hash, manifest));
        return Results::Ok(ModInfo(std::nullopt, std::move(out)));
      },
      Service<ModManager>("modManager"), Context("http"));
}

BoundHandler CardEndpoints::GetCard() {
  return Bind(
      [](const std::shared_ptr<ServerCard>& card, HttpContext& http) -> ResultPtr {
        ServedFolder::Refusal refusal{};
        auto index = card->OpenIndex(http.Request().answer, &refusal);
        if (!index)
          return refusal == ServedFolder::Refusal::Busy ? ContentEndpoints::RetryFileLater()
                                                        : Results::NotFound();
        return std::make_shared<CallbackResult>([index](HttpContext& context) {
          context.Response().headers.Set("Cache-Control", std::string(kNoStore));
          SendFile(context, index, "text/html; charset=utf-8", FileSendOptions{false, false});
        });
      },
      Service<ServerCard>("card"), Context("http"));
}

BoundHandler CardEndpoints::GetAsset() {
  return Bind(
      [](const std::string& path, const std::shared_ptr<ServerCard>& card, HttpContext& http) -> ResultPtr {
        ServedFolder::Refusal refusal{};
        auto asset = card->FindAsset(path, http.Request().answer, &refusal);
        if (!asset)
          return refusal == ServedFolder::Refusal::Busy ? ContentEndpoints::RetryFileLater()
                                                        : Results::NotFound();
        return std::make_shared<CallbackResult>([asset = *asset](HttpContext& context) {
          context.Response().headers.Set("Cache-Control", std::string(kNoStore));
          SendFile(context, asset.File,
                   asset.MediaType.empty() ? "application/octet-stream" : asset.MediaType,
                   FileSendOptions{false, false});
        });
      },
      Value<std::string>("path"), Service<ServerCard>("card"), Context("http"));
}

}  // namespace halvern::relay::web
