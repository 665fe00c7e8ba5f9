#pragma once
// The shipped web module composed on its own (BuildProgram with the web
// module; the relay's host is not run), in a scratch program folder, started
// on a free port. For tests of what strangers can do to the web port. With
// `identity_ca_file_` set, the identity client trusts that test authority
// (for a stand-in identity service on loopback), its exchange wrapped by
// `identity_wrap_` when that is set (a fault put in), its time
// `identity_clock_`'s when that is set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "FreePorts.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/web/auth/IdentityAuthority.hpp"
#include "halvern/web/host/WebConfigurationExtensions.hpp"
#include "halvern/web/host/WebHostedService.hpp"

namespace halvern::relay::web::test {

class ComposedWebHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("halvern-web-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "wwwroot");
    std::ofstream(root_ / "wwwroot" / "index.html") << "<html>panel</html>";
    port_ = static_cast<std::uint16_t>(testsupport::FreeTcpAndUdpPort());
  }
  void TearDown() override {
    StopHost();
    std::filesystem::remove_all(root_);
  }
  // Stops the web host; Start composes it again (the program folder kept).
  void StopHost() {
    if (web_) web_->Stop();
    web_.reset();
    provider_.reset();
    program_ = server::Program();
  }
  // Composes with these settings (the port added) and starts the web host.
  void Start(std::vector<std::pair<std::string, std::string>> pairs = {}) {
    Compose(std::move(pairs));
    web_->Start();
  }
  // Composes without starting (the program's logging set up, so a capture
  // made now sees what the start logs). The identity service is on loopback
  // (a port that refuses, unless the test names one): the host fetches its
  // keys at start, and a test reaches nothing off this machine.
  void Compose(std::vector<std::pair<std::string, std::string>> pairs) {
    pairs.emplace_back("Server:Port", std::to_string(port_));
    if (std::none_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "MasterServerUrl"; }))
      pairs.emplace_back("MasterServerUrl", "https://127.0.0.1:9");
    server::host::ConfigurationBuilder builder;
    builder.Add(std::make_unique<server::host::MemoryConfigurationSource>(std::move(pairs), "test"));
    auto configuration = builder.Build();
    server::ProgramModules modules;
    if (!identity_ca_file_.empty())
      modules.push_back({"identity-trust",
                         [ca = identity_ca_file_, wrap = identity_wrap_, ahead = identity_keys_ahead_,
                          clock = identity_clock_](server::host::ServiceCollection& s,
                                                   std::shared_ptr<const server::host::Configuration>) {
                           IdentityClientOptions options{ca};
                           options.wrap = wrap;
                           options.keys_ahead = ahead;
                           options.clock = clock;
                           s.AddInstance(std::make_shared<IdentityClientOptions>(std::move(options)));
                         },
                         {}});
    modules.push_back(
        {"web",
         [this](server::host::ServiceCollection& s, std::shared_ptr<const server::host::Configuration> c) {
           WebConfigurationExtensions::ConfigureWeb(s, *c, root_);
         },
         {}});
    server::ProgramOptions options;
    options.console_lifetime = false;
    program_ = server::BuildProgram(configuration, modules, options);
    provider_ = program_.provider;
    web_ = provider_->GetRequiredService<WebHostedService>();
  }

  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  std::string identity_ca_file_;
  std::function<IdentityHttp(IdentityHttp)> identity_wrap_;
  bool identity_keys_ahead_ = true;  // false: keys fetched only by the requests that need them
  // The identity authority's time (none: the system's).
  std::function<std::chrono::system_clock::time_point()> identity_clock_;
  server::Program program_;
  std::shared_ptr<server::host::ServiceProvider> provider_;
  std::shared_ptr<WebHostedService> web_;
};

}  // namespace halvern::relay::web::test
