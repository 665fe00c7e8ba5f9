#pragma once
// The admin API's handlers, as bindings for the rows of the route table:
// users (users.manage), game players (players.manage), settings
// (settings.manage), players online and status (any session), network
// metrics (dashboard.access) and the terminal log (terminal.access). Handlers
// run on request threads; the two event streams are fed from the producers'
// threads (the sampler, whatever thread logs) through the request's
// IStreamWriter, never by a thread that waits on a queue.
#include "halvern/server/host/ServiceCollection.hpp"
#include "halvern/web/routing/RouteTable.hpp"

namespace halvern::relay::web {

struct UsersEndpoints {
  static BoundHandler GetUsers();
  static BoundHandler GetUser();
  static BoundHandler DeleteUser();
  static BoundHandler UpdatePermissions();
  static BoundHandler UpdateSuperuser();
  static BoundHandler GrantAdmin();
  static BoundHandler RemoveAdmin();
};

struct GamePlayersEndpoints {
  static BoundHandler HandleGetPlayers();
  static BoundHandler HandleBan();
  static BoundHandler HandleUnban();
  static BoundHandler HandleKick();
  static BoundHandler HandleWhitelist();
  static BoundHandler HandleUnwhitelist();
};

struct SettingsEndpoints {
  static BoundHandler GetSettings();
  static BoundHandler UpdateSetting();
};

struct PlayersEndpoints {
  static BoundHandler GetPlayersOnline();
  static BoundHandler GetStatus();
};

struct MetricsEndpoints {
  static constexpr std::int32_t kSampleIntervalMs = 1000;
  static BoundHandler GetHistory();
  static BoundHandler Stream();
};

struct TerminalEndpoints {
  static BoundHandler Stream();
  static BoundHandler Clear();
};

// Copies the relay's world state, metrics collector and admin log ring into
// the web container (a WebFeature), so the handlers above reach them.
struct AdminServicesFeature {
  static void AddAdminServices(server::host::ServiceCollection& services);
};

}  // namespace halvern::relay::web
