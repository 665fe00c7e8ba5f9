#include "halvern/server/logging/AdminPanelLogBuffer.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"
#include "halvern/server/telemetry/ServerBanState.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "halvern/web/admin/AdminEndpoints.hpp"
#include "halvern/web/admission/PlayerAccessService.hpp"
#include "halvern/web/host/WebHostedService.hpp"

namespace halvern::relay::web {

void AdminServicesFeature::AddAdminServices(server::host::ServiceCollection& services) {
  auto feature = std::make_shared<WebFeature>();
  feature->configure_services = [](WebServices& web, server::host::ServiceProvider& relay,
                                   const WebOptions&) {
    // The relay's own instances, shared: the handlers read live state.
    if (auto state = relay.GetService<server::ServerState>()) web.AddInstance(state);
    if (auto metrics = relay.GetService<server::NetworkMetricsCollector>()) web.AddInstance(metrics);
    if (auto ring = relay.GetService<server::AdminPanelLogBuffer>()) web.AddInstance(ring);
    // The master server's ban of this server: game connect refuses everyone
    // and the status reports it.
    if (auto ban = relay.GetService<server::IServerBanState>())
      web.AddInstance(std::make_shared<ServerBanCheck>([ban] { return ban->IsBanned(); }));
  };
  services.AddInstance(feature);
}

}  // namespace halvern::relay::web
