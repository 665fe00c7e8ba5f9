#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "halvern/logging/Log.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/web/content/ContentEndpoints.hpp"
#include "halvern/web/content/ModManager.hpp"
#include "halvern/web/content/RemoteFileChecker.hpp"
#include "halvern/web/content/ServerCard.hpp"
#include "halvern/web/host/WebHostedService.hpp"

namespace halvern::relay::web {

namespace {

// A disk budget of uploads larger than what the save folder's file system
// has free is no bound: uploads past the free room are refused on their
// heads all the same (their room is claimed there), but said at start.
void WarnUploadBudgetAboveFreeSpace(const std::filesystem::path& folder, std::uint64_t budget) {
  std::error_code ec;
  auto at = folder;
  while (!at.empty() && !std::filesystem::exists(at, ec)) at = at.parent_path();
  const auto space = std::filesystem::space(at.empty() ? std::filesystem::path(".") : at, ec);
  if (ec || space.available >= budget) return;
  logging::GetLogger("Halvern.Relay.Web.Content")
      .Warning(
          "Web:Limits:UploadDiskBudgetBytes ({Budget} bytes) is more than the {Free} bytes free where the "
          "saves "
          "are kept ({Folder}): uploads that find no room there are refused 503 with Retry-After on their "
          "heads; free space or lower Web:Limits:UploadDiskBudgetBytes",
          static_cast<std::int64_t>(
              std::min<std::uint64_t>(budget, std::numeric_limits<std::int64_t>::max())),
          static_cast<std::int64_t>(space.available), folder.string());
}

}  // namespace

void ContentFeature::AddContent(server::host::ServiceCollection& services,
                                const server::host::Configuration& configuration) {
  std::uint64_t save_limit = kDefaultMaxSaveUploadBytes;
  if (auto v = server::host::binder::GetInt32(configuration.GetSection("Web:Limits"), "MaxSaveUploadBytes"))
    save_limit = static_cast<std::uint64_t>(std::max(0, *v));
  auto checker = std::make_shared<RemoteFileChecker>();
  auto feature = std::make_shared<WebFeature>();
  feature->configure_services = [checker, save_limit](WebServices& web, server::host::ServiceProvider&,
                                                      const WebOptions& options) {
    // Built before the server listens; a failure faults the host's start.
    auto mods = std::make_shared<ModManager>(options.ContentRoot);
    mods->RebuildModDownloadCache();
    auto card = std::make_shared<ServerCard>(options.ContentRoot);
    card->CheckLimits();
    web.AddInstance(mods);
    web.AddInstance(card);
    web.AddInstance(checker);
    auto saves = std::make_shared<SaveFileStore>(options.ContentRoot / "saves", save_limit);
    // What uploads a stop or crash cut left beside the saves goes before
    // the server serves.
    if (const auto removed = saves->RemoveLeftUploads())
      logging::GetLogger("Halvern.Relay.Web.Content")
          .Information("Removed {Count} upload files a stop or crash left in {Folder}",
                       static_cast<std::int64_t>(removed), saves->Folder().string());
    WarnUploadBudgetAboveFreeSpace(saves->Folder(), options.Limits.upload_disk_budget);
    web.AddInstance(saves);
    // Nobody waits for the remote check; the host's stop aborts it.
    if (mods->Index()) checker->Start(*mods->Index());
  };
  feature->stopped = [checker] { checker->Stop(); };
  services.AddInstance(feature);
}

}  // namespace halvern::relay::web
