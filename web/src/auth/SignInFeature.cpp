/*
 * Wires sign-in and request authentication into the web host. AddSignIn reads two settings at
 * once, then registers a WebFeature whose callbacks do the rest later: configure_services builds
 * the identity authority, the key refresher and the WebAuthentication object, configure_pipeline
 * plugs that object into the request pipeline, and stopped ends the refresher. Services must be
 * configured before the pipeline, which looks WebAuthentication up in them.
 */
#include "halvern/web/auth/SignInFeature.hpp"

#include <cstdlib>

#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/PeerManager.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/web/admission/PlayerAccessService.hpp"
#include "halvern/web/auth/AuthRoutes.hpp"
#include "halvern/web/auth/IdentityWaits.hpp"
#include "halvern/web/auth/OidcClient.hpp"
#include "halvern/web/auth/PkceStateStore.hpp"
#include "halvern/web/auth/PublicBaseAddress.hpp"
#include "halvern/web/auth/WebAuthentication.hpp"
#include "halvern/web/host/WebHostedService.hpp"

namespace halvern::relay::web {

namespace host = server::host;

// configure_pipeline builds the limiter from this list: the default policies plus the login one,
// counted over a window of 60 seconds.
std::vector<FixedWindowPolicy> SignInFeature::RateLimitPolicies() {
  auto policies = DefaultRateLimitPolicies();
  policies.push_back({std::string(kLoginRateLimitPolicy), kLoginPermitsPerMinute, std::chrono::seconds(60)});
  return policies;
}

void SignInFeature::AddSignIn(host::ServiceCollection& services, const host::Configuration& configuration) {
  // Both values are read now and captured by copy, since the callbacks outlive this call and
  // `configuration` is only a reference. The origin is used in the HTTPS warning below.
  auto public_url = host::binder::GetString(configuration.GetSection("Web"), "PublicUrl");
  auto url_origin = configuration.OriginOf("MasterServerUrl").value_or("the default");
  auto feature = std::make_shared<WebFeature>();
  // The keys' fetcher of the running web host, stopped with it.
  auto refresher = std::make_shared<std::shared_ptr<IdentityKeyRefresher>>();
  // The refresher is captured as a pointer to a pointer: this callback fills the inner one, and
  // the stopped callback, which holds the same outer one, sees it.
  feature->configure_services = [public_url, url_origin, refresher](WebServices& web,
                                                                    host::ServiceProvider& relay,
                                                                    const WebOptions& web_options) {
    auto settings = relay.GetService<server::AppSettings>();
    const std::string authority = settings ? settings->SsoAuthority() : std::string();
    auto client_options = relay.GetService<IdentityClientOptions>();
    // One HTTP client serves both the authority and each OidcClient made below.
    auto http = MakeIdentityHttp(client_options ? *client_options : IdentityClientOptions{});
    auto identity = std::make_shared<IdentityAuthority>(authority, http,
                                                        client_options ? client_options->clock : nullptr);
    web.AddInstance(identity);
    // Every wait on the identity service happens on these, never on a web thread.
    web.AddInstance(std::make_shared<IdentityWaits>("sign-ins", IdentityWaits::kSignInThreads,
                                                    IdentityWaits::kSignInQueued));
    // Every game route checks the player's token with the identity service,
    // which is reached over HTTPS only: said once here rather than only as
    // a 500 to every game client.
    if (!identity->IsHttps())
      logging::GetLogger("Halvern.Relay.Web.SignIn")
          .Warning(
              "\"MasterServerUrl\" is \"{Url}\" in {Source}: the identity service must use HTTPS, so the "
              "game routes (/api/mods, /api/content, /api/save, /api/game) answer 500 to every game client. "
              "Set it to an https:// address, or remove it for the default {Default}",
              settings ? settings->MasterServerUrl : std::string(), url_origin,
              std::string(server::AppSettings::DefaultMasterServerUrl));
    // The keys before the first request, so a player's token is judged on
    // the head from the start; a service that is down or slow does not
    // hold the start back for long.
    if (identity->IsHttps() && (!client_options || client_options->keys_ahead)) {
      *refresher = std::make_shared<IdentityKeyRefresher>(identity);
      // A false result only leads to the warning. The start goes on, and the refresher stays in
      // the holder so that it can be nudged and stopped.
      if (!(*refresher)->Start())
        logging::GetLogger("Halvern.Relay.Web.SignIn")
            .Warning(
                "The identity service at {Authority} gave no signing keys within {Seconds} s of the start: "
                "players' uploads are answered 503 with Retry-After on their heads, and their other requests "
                "wait for the keys, until they come; fetching them again every {RetrySeconds} s",
                authority, static_cast<std::int64_t>(IdentityKeyRefresher::kStartWait.count()),
                static_cast<std::int64_t>(IdentityAuthority::kFetchBackoff.count()));
    }

    auto protector = std::make_shared<const SessionProtector>(
        SessionProtector::LoadOrCreate(web_options.ContentRoot / "data"));
    WebAuthentication::Options auth_options;
    auth_options.protector = protector;
    auth_options.authority = identity;
    // These waiters are apart from those for sign-ins, so slow token checks do not use up the
    // threads that sign-ins wait on.
    auth_options.waits = std::make_shared<IdentityWaits>("token checks", IdentityWaits::kTokenThreads,
                                                         IdentityWaits::kTokenQueued);
    // rfind with position 0 can match at the start alone, so this is a prefix test. It is false
    // when PublicUrl is missing.
    auth_options.secure_cookies = public_url && public_url->rfind("https://", 0) == 0;
    // Read after the block above has filled the holder. It stays null without HTTPS or with
    // keys_ahead off, and ValidateBearerOnHead tests for that.
    auth_options.refresher = *refresher;
    // Read once; the key is never stored.
    if (const char* key = std::getenv("SERVER_API_KEY")) auth_options.api_key = std::string(key);
    web.AddInstance(std::make_shared<WebAuthentication>(std::move(auth_options)));

    web.AddInstance(std::make_shared<PkceStateStore>());
    web.AddTransient<IOidcClient>([authority, http](RequestServices&) -> std::shared_ptr<IOidcClient> {
      return std::make_shared<OidcClient>(authority, http);
    });
    auto list = relay.GetService<server::ServerListOptions>();
    web.AddInstance(std::make_shared<PublicBaseAddress>(public_url, list ? list->PublicHost : std::nullopt));

    auto peers = relay.GetService<server::PeerManager>();
    // Get is used for what may be absent (kicker, server options, ban check), GetRequired for the
    // stores the service cannot do without.
    web.AddScoped<IPlayerAccessService>(
        [peers, list](RequestServices& scope) -> std::shared_ptr<IPlayerAccessService> {
          PlayerAccessService::Dependencies d;
          d.tickets = scope.GetRequired<server::IConnectionTicketStore>();
          d.kicker = scope.Get<server::IPlayerKicker>();
          // Without a PeerManager the function is left empty rather than made to dereference null.
          if (peers) d.connected_players = [peers] { return peers->ConnectedCount(); };
          d.server_options = scope.Get<server::ServerOptions>();
          d.list_options = list;
          if (auto ban = scope.Get<ServerBanCheck>()) d.server_banned = *ban;
          d.users = scope.GetRequired<IUserRepository>();
          d.bans = scope.GetRequired<IBannedPlayerRepository>();
          d.whitelist = scope.GetRequired<IWhitelistedPlayerRepository>();
          d.settings = scope.GetRequired<ISettingsRepository>();
          return std::make_shared<PlayerAccessService>(std::move(d));
        });
    web.GetRequired<EndpointFilterRegistry>()->filters.push_back(
        std::make_shared<PlayerAccessEvictionFilter>());
  };
  // One WebAuthentication fills both slots, so the two steps share its options, waiters and log
  // limiter.
  feature->configure_pipeline = [](WebApplicationOptions& pipeline, WebServices& web) {
    auto auth = web.GetRequired<WebAuthentication>();
    pipeline.authentication = auth;
    pipeline.authorization = auth;
    pipeline.rate_limiter = std::make_shared<FixedWindowRateLimiter>(
        RateLimitPolicies(), FixedWindowRateLimiter::Clock{}, pipeline.rate_limit_partitions);
  };
  // Stopped first, then released, so the next start finds an empty holder. The test covers a host
  // whose refresher was never made.
  feature->stopped = [refresher] {
    if (*refresher) (*refresher)->Stop();
    refresher->reset();
  };
  services.AddInstance(feature);
}

}  // namespace halvern::relay::web
