#pragma once
// The shipped composition with the web host for the sign-in and content
// end-to-end tests: the identity client trusts the stand-in's test authority,
// the web host serves `root`, and the start waits until /ping answers.
// Test thread only.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SignInHttp.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/web/auth/IdentityAuthority.hpp"
#include "halvern/web/host/WebConfigurationExtensions.hpp"

namespace halvern::relay::web::test {

inline std::unique_ptr<relay::testing::ComposedServer> StartSignInServer(
    int port, const std::filesystem::path& root, const std::string& ca_file,
    std::vector<std::pair<std::string, std::string>> settings) {
  relay::testing::ComposedServerOptions options;
  options.settings = std::move(settings);
  options.port = port;
  options.before = [ca_file](server::host::ServiceCollection& s) {
    s.AddInstance(std::make_shared<IdentityClientOptions>(IdentityClientOptions{ca_file}));
  };
  options.web = [root](server::host::ServiceCollection& s,
                       std::shared_ptr<const server::host::Configuration> c) {
    WebConfigurationExtensions::ConfigureWeb(s, *c, root);
  };
  auto server = std::make_unique<relay::testing::ComposedServer>(std::move(options));
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < end;) {
    if (Http(port, "GET", "/ping").status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server;
}

}  // namespace halvern::relay::web::test
