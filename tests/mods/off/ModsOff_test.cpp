// The shipped composition's mod part on a machine without the runtime or
// without the plugin host: the server starts as without mods, the reason is
// logged once at start, and no mod service is composed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FreePorts.hpp"
#include "ModsTestSupport.hpp"
#include "halvern/game/registration/VantorConfigurationExtensions.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/mods/ModComponentServices.hpp"
#include "halvern/mods/ModHostInitializer.hpp"
#include "halvern/mods/UnifiedComponentRegistry.hpp"
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace halvern::relay::server::mods {
namespace {

using namespace std::chrono_literals;
using halvern::testsupport::FreeUdpPort;

std::shared_ptr<host::ServiceProvider> Compose(const std::filesystem::path& program, int port,
                                               std::shared_ptr<host::HostApplicationLifetime> lifetime) {
  host::ConfigurationBuilder builder;
  builder.Add(std::make_unique<host::MemoryConfigurationSource>(
      std::vector<std::pair<std::string, std::string>>{{"Server:Port", std::to_string(port)}}));
  auto configuration = builder.Build();
  host::ServiceCollection services;
  services.AddInstance(configuration);
  services.AddInstance(lifetime);
  ComposeServices(services, configuration, &vantor::VantorConfigurationExtensions::ConfigureVantor, {},
                  [program](host::ServiceCollection& s, std::shared_ptr<const host::Configuration>) {
                    ConfigureServersideMods(s, program);
                  });
  return std::make_shared<host::ServiceProvider>(std::move(services));
}

// The plugin host is there but no runtime is: the runtime's own text, and
// the server runs.
TEST(ModsOff, WithoutARuntimeTheServerStartsAndSaysWhy) {
  testing::TempDir temp;
  testing::ScopedEnv dotnet_root("DOTNET_ROOT"), home("HOME");
  dotnet_root.Unset();
  home.Set(temp.Path().string());
  if (CoreClrHost::LocateFailure() == std::nullopt) GTEST_SKIP() << "a runtime is installed on this machine";
  const auto program = temp.Path() / "program";
  testing::CopyInto(testing::kFixtures / "Halvern.Relay.Server.PluginHost.dll",
                    program / "Halvern.Relay.Server.PluginHost.dll");

  auto lifetime = std::make_shared<host::HostApplicationLifetime>();
  auto provider = Compose(program, FreeUdpPort(), lifetime);
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);  // after the composition's logging set-up
  EXPECT_EQ(provider->GetService<ModHostInitializer>(), nullptr);
  EXPECT_EQ(provider->GetService<UnifiedComponentRegistry>(), nullptr);
  host::Host host(provider, lifetime, logging::GetLogger("Halvern.Relay.Server.Host"), false);
  ConfigurationExtensions::CreateEagerServices(*provider);
  std::thread run([&] { host.Run(); });
  bool running = false;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !running && std::chrono::steady_clock::now() < end;) {
    running = provider->GetRequiredService<RelayServer>()->IsRunning();
    std::this_thread::sleep_for(5ms);
  }
  lifetime->StopApplication();
  run.join();
  EXPECT_TRUE(running);
  int said = 0;
  for (const auto& r : capture.Records())
    said += r.message.find("Cannot locate a .NET installation containing host/fxr") != std::string::npos;
  EXPECT_EQ(said, 1);
}

// No plugin host beside the program: nothing of the mods is composed.
TEST(ModsOff, WithoutThePluginHostNoModServiceIsComposed) {
  testing::TempDir temp;
  auto provider = Compose(temp.Path(), FreeUdpPort(), std::make_shared<host::HostApplicationLifetime>());
  EXPECT_EQ(provider->GetService<ModHostInitializer>(), nullptr);
  EXPECT_EQ(provider->GetService<IRuntimeProxy>(), nullptr);
}

}  // namespace
}  // namespace halvern::relay::server::mods
