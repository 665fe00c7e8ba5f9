#include "halvern/web/data/WebDatabaseFeature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/data/BannedPlayerRepository.hpp"
#include "halvern/web/data/DatabaseMigrator.hpp"
#include "halvern/web/data/GamePlayerRepository.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/SettingsRepository.hpp"
#include "halvern/web/data/SqliteConnectionPool.hpp"
#include "halvern/web/data/TransactionFilter.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/data/WhitelistedPlayerRepository.hpp"
#include "halvern/web/host/WebHostedService.hpp"
#include "halvern/web/setup/SetupPinBanner.hpp"

namespace halvern::relay::web {
namespace {

namespace host = server::host;

// A repository of the request's unit of work, keeping that unit alive.
template <class Interface, class Repository>
void AddRepository(WebServices& services) {
  services.AddScoped<Interface>([](RequestServices& scope) -> std::shared_ptr<Interface> {
    auto uow = scope.GetRequired<IUnitOfWork>();
    auto both = std::make_shared<std::pair<std::shared_ptr<IUnitOfWork>, Repository>>(
        std::piecewise_construct, std::forward_as_tuple(uow), std::forward_as_tuple(*uow));
    return std::shared_ptr<Interface>(both, &both->second);
  });
}

// The server's own connection, open from the start to the stop. SQLite
// rebuilds the write-ahead index for a connection that opens the file after
// every other closed (others meanwhile find it busy recovering); while this
// one is open, none does, so the first requests after a start find the
// database as the last ones left it. It puts the file in WAL journal mode
// (readers go on while a request's write transaction holds the lock; the
// mode stays with the file) and reads it once, so a rebuild after an
// unclean stop happens here, before the port serves. Of the gate, so its
// locks count as the server's own.
std::shared_ptr<SqliteConnection> HoldDatabase(const std::string& connection_string,
                                               std::shared_ptr<DatabaseWaitGate> gate) {
  auto connection = std::make_shared<SqliteConnection>(connection_string);
  connection->UseWaitGate(std::move(gate));
  connection->Open();
  const auto mode = SqliteConnectionString::Parse(connection_string).Mode;
  if (mode == SqliteOpenMode::ReadWriteCreate || mode == SqliteOpenMode::ReadWrite)
    connection->ExecuteScript("PRAGMA journal_mode = WAL;");
  connection->ExecuteScript("SELECT COUNT(*) FROM sqlite_master;");
  return connection;
}

std::size_t WebThreads(const WebOptions& options) {
  return options.Limits.threads > 0 ? static_cast<std::size_t>(options.Limits.threads)
                                    : std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// The database holds the administrators, their rights, the whitelist and the
// bans: readable by the server's user only, as the session key is. A missing
// file is made empty with mode 0600 before SQLite opens it (SQLite gives its
// WAL and shared-memory files the database file's mode); files an earlier
// run made are set to 0600 (run again after the migrations, for a folder
// that they made). A database in memory or given as a URI is left alone.
void KeepDatabasePrivate(const std::string& connection_string) {
  SqliteConnectionString options;
  try {
    options = SqliteConnectionString::Parse(connection_string);
  } catch (const std::exception&) {
    return;  // the migrations report it
  }
  if (options.Mode == SqliteOpenMode::Memory || options.DataSource.empty() ||
      options.DataSource == ":memory:" || options.DataSource.starts_with("file:"))
    return;
  const std::string& path = options.DataSource;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) ::chmod(file.c_str(), 0600);
  }
}

// A request holds its connection only while its handler runs, on a web
// thread; twice the threads leaves room for HTTP/2 streams and bursts. More
// at once are opened as needed and closed on return.
std::size_t IdleConnections(const WebOptions& options) { return 2 * WebThreads(options); }

// Requests wait for a lock another program holds on the database on their web
// thread: at most half of the threads may, each briefly, so the others serve
// /ping, the card and the files meanwhile.
std::size_t MaxDatabaseWaiters(const WebOptions& options) {
  return std::max<std::size_t>(1, WebThreads(options) / 2);
}

}  // namespace

ResultPtr TransactionEndpointFilter::Invoke(EndpointFilterContext& context,
                                            const std::function<ResultPtr(EndpointFilterContext&)>& next) {
  auto uow = context.Http().Services().GetRequired<IUnitOfWork>();
  return TransactionFilter::Invoke(*uow, [&] { return next(context); });
}

void WebDatabaseFeature::AddWebDatabase(host::ServiceCollection& services,
                                        const host::Configuration& configuration, std::FILE* console) {
  std::int32_t failure_limit = SetupPinStore::kDefaultFailureLimit;
  if (auto v = host::binder::GetInt32(configuration.GetSection("Web"), "SetupPinFailureLimit"))
    failure_limit = *v;
  auto busy_timeout = kDefaultDatabaseBusyTimeout;
  if (auto v =
          host::binder::GetInt32(configuration.GetSection("Web:Limits"), "DatabaseBusyTimeoutMilliseconds"))
    busy_timeout = std::chrono::milliseconds(std::max(0, *v));

  auto feature = std::make_shared<WebFeature>();
  // The running host's connections, closed by its stop after the server's:
  // the pool's, then the one held from the start, last.
  struct HostConnections {
    std::shared_ptr<SqliteConnection> held;
    std::shared_ptr<SqliteConnectionPool> pool;  // destroyed first
  };
  auto of_host = std::make_shared<HostConnections>();
  feature->configure_services = [failure_limit, busy_timeout, console, of_host](
                                    WebServices& web, host::ServiceProvider& relay,
                                    const WebOptions& web_options) {
    const auto logger = logging::GetLogger("Halvern.Relay.Web.WebHostedService");
    const auto& connection_string = web_options.ConnectionString;
    KeepDatabasePrivate(connection_string);
    RunMigrations(connection_string, web_options.ContentRoot / "data", logger);
    auto gate = std::make_shared<DatabaseWaitGate>(MaxDatabaseWaiters(web_options), busy_timeout);
    of_host->held = HoldDatabase(connection_string, gate);
    KeepDatabasePrivate(connection_string);

    SetupPinOptions pin_options;
    pin_options.port = static_cast<std::uint16_t>(relay.GetRequiredService<server::ServerOptions>()->Port);
    pin_options.failure_limit = failure_limit;
    pin_options.console = console;
    pin_options.panel = WebHostedService::ResolveWebRootPath(web_options).has_value();
    auto store = CreateSetupPinIfNeeded(connection_string, pin_options, logger);
    // With an administrator the store still exists; its PIN is shown nowhere.
    if (!store) store = std::make_shared<SetupPinStore>(failure_limit);
    web.AddInstance(store);

    auto pool = SqliteConnectionPool::Create(connection_string, IdleConnections(web_options), gate);
    of_host->pool = pool;
    web.AddScoped<SqliteConnection>([pool](RequestServices&) { return pool->Rent(); });
    web.AddScoped<IUnitOfWork>([](RequestServices& scope) -> std::shared_ptr<IUnitOfWork> {
      return std::make_shared<UnitOfWork>(scope.GetRequired<SqliteConnection>());
    });
    AddRepository<IUserRepository, UserRepository>(web);
    AddRepository<IPermissionRepository, PermissionRepository>(web);
    AddRepository<IGamePlayerRepository, GamePlayerRepository>(web);
    AddRepository<IWhitelistedPlayerRepository, WhitelistedPlayerRepository>(web);
    AddRepository<IBannedPlayerRepository, BannedPlayerRepository>(web);
    AddRepository<ISettingsRepository, SettingsRepository>(web);

    web.GetRequired<EndpointFilterRegistry>()->filters.push_back(
        std::make_shared<TransactionEndpointFilter>());
  };
  feature->stopped = [of_host] {
    if (auto pool = std::exchange(of_host->pool, nullptr)) pool->Close();
    of_host->held.reset();
  };
  services.AddInstance(feature);
}

}  // namespace halvern::relay::web
