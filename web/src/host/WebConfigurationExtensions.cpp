/*
 * Registers the web server and its features in the relay's service collection, and adds nothing
 * when the bound options disable it. The options are bound once; the container and the hosted
 * service share that one immutable instance.
 */
#include "halvern/web/host/WebConfigurationExtensions.hpp"

#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/web/admin/AdminEndpoints.hpp"
#include "halvern/web/auth/SignInFeature.hpp"
#include "halvern/web/content/ContentEndpoints.hpp"
#include "halvern/web/data/WebDatabaseFeature.hpp"
#include "halvern/web/host/WebHostedService.hpp"

namespace halvern::relay::web {

namespace host = server::host;

host::ServiceCollection& WebConfigurationExtensions::ConfigureWeb(host::ServiceCollection& services,
                                                                  const host::Configuration& configuration,
                                                                  std::filesystem::path content_root) {
  // Binding runs before the Enabled test, so a malformed trusted proxy or byte count throws here
  // even with the web server disabled.
  auto options = std::make_shared<const WebOptions>(WebOptions::Bind(configuration, std::move(content_root)));
  if (!options->Enabled) return services;
  services.AddInstance(options);
  WebDatabaseFeature::AddWebDatabase(services, configuration);
  SignInFeature::AddSignIn(services, configuration);
  AdminServicesFeature::AddAdminServices(services);
  ContentFeature::AddContent(services, configuration);
  // The factory captures the shared options by value, so they outlive this call.
  services.AddSingleton<WebHostedService>([options](host::ServiceProvider& sp) {
    return std::make_shared<WebHostedService>(sp, options, *sp.GetRequiredService<server::ServerOptions>());
  });
  services.TryAddHostedService<WebHostedService>();
  return services;
}

}  // namespace halvern::relay::web
