#include <unistd.h>

#include <climits>

#include "AdminSupport.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "halvern/web/admin/AdminEndpoints.hpp"
#include "halvern/web/admission/PlayerAccessService.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/host/UptimeTracker.hpp"

namespace halvern::relay::web {
namespace {

// The machine's node name, not the server-list name.
std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return {};
  name[HOST_NAME_MAX] = '\0';
  return name;
}

}  // namespace

BoundHandler PlayersEndpoints::GetPlayersOnline() {
  return Bind(
      [](HttpContext& context) -> ResultPtr {
        auto state = context.Services().GetRequired<server::ServerState>();
        PlayersOnlineResponse r;
        r.Count = state->ConnectedPlayerCount();
        return Results::Ok(r);
      },
      Context("context"));
}

BoundHandler PlayersEndpoints::GetStatus() {
  return Bind(
      [](HttpContext& context, const std::shared_ptr<UptimeTracker>& uptime) -> ResultPtr {
        ServerStatusResponse r;
        r.UptimeSeconds = uptime->UptimeSeconds();
        r.ServerName = HostName();
        // The master server's ban of this server, when the relay reports one.
        if (auto banned = context.Services().Get<ServerBanCheck>(); banned && *banned)
          r.IsBanned = (*banned)();
        // False while the game's UDP port could not be bound: the server runs,
        // but no game client can reach it.
        auto relay = context.Services().Get<server::RelayServer>();
        r.GameSocketUp = !relay || !relay->IsRunning() || relay->HasGameSocket();
        return Results::Ok(r);
      },
      Context("context"), Service<UptimeTracker>("uptime"));
}

}  // namespace halvern::relay::web
