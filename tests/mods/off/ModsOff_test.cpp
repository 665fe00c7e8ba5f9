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

#include "ModsTestSupport.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/mods/ModComponentServices.hpp"
#include "halvern/mods/ModHostInitializer.hpp"
#include "halvern/mods/UnifiedComponentRegistry.hpp"

namespace halvern::relay::server::mods {
namespace {

using relay::testing::ComposedServer;
using relay::testing::ComposedServerOptions;

// The program's build with the mods composed for `program` as their folder.
ComposedServerOptions ModsAt(const std::filesystem::path& program) {
  ComposedServerOptions options;
  options.mods = [program](host::ServiceCollection& s, std::shared_ptr<const host::Configuration>) {
    ConfigureServersideMods(s, program);
  };
  return options;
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

  auto options = ModsAt(program);
  options.capture_logs = logging::LogLevel::Warning;  // from the composition's logging set-up on
  ComposedServer server(std::move(options));          // throws unless the server runs
  EXPECT_EQ(server.Find<ModHostInitializer>(), nullptr);
  EXPECT_EQ(server.Find<UnifiedComponentRegistry>(), nullptr);
  server.Stop();
  int said = 0;
  for (const auto& r : server.Logs())
    said += r.message.find("Cannot locate a .NET installation containing host/fxr") != std::string::npos;
  EXPECT_EQ(said, 1);
}

// No plugin host beside the program: nothing of the mods is composed.
TEST(ModsOff, WithoutThePluginHostNoModServiceIsComposed) {
  testing::TempDir temp;
  ComposedServer server(ModsAt(temp.Path()));
  EXPECT_EQ(server.Find<ModHostInitializer>(), nullptr);
  EXPECT_EQ(server.Find<IRuntimeProxy>(), nullptr);
}

}  // namespace
}  // namespace halvern::relay::server::mods
