#include <algorithm>

#include "halvern/logging/Log.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/web/content/ContentEndpoints.hpp"
#include "halvern/web/content/ModManager.hpp"
#include "halvern/web/content/RemoteFileChecker.hpp"
#include "halvern/web/content/ServerCard.hpp"
#include "halvern/web/host/WebHostedService.hpp"

namespace halvern::relay::web {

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
    web.AddInstance(saves);
    // Nobody waits for the remote check; the host's stop aborts it.
    if (mods->Index()) checker->Start(*mods->Index());
  };
  feature->stopped = [checker] { checker->Stop(); };
  services.AddInstance(feature);
}

}  // namespace halvern::relay::web
