// HTTP/2 in the shipped composition: the web host serves prior-knowledge
// HTTP/2 on its dual-mode socket beside HTTP/1.1, from the real route table
// (ping, the setup status JSON route, the panel with a range).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "FreePorts.hpp"
#include "TimedCommand.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/web/host/WebConfigurationExtensions.hpp"
#include "halvern/web/host/WebHostedService.hpp"
#include "support/RawHttp.hpp"

namespace halvern::relay::web {
namespace {

namespace host = server::host;

// Below the ephemeral range, so no other test's client socket can hold it.
std::uint16_t FreePort() { return static_cast<std::uint16_t>(::halvern::testsupport::FreeTcpAndUdpPort()); }

// "<http version> <status> <body>" from curl.
std::string Curl(const std::string& args, const std::string& url) {
  std::string cmd = "curl -s --max-time 20 --http2-prior-knowledge " + args +
                    " -w ' %{http_version} %{http_code}' '" + url + "'";
  return ::halvern::testsupport::RunCommand(cmd, std::chrono::seconds(30)).output;
}

TEST(Http2Host, ComposedWebHostAnswersHttp2AndHttp11OnOnePort) {
  auto root = std::filesystem::temp_directory_path() / ("halvern-h2host-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "wwwroot");
  std::ofstream(root / "wwwroot" / "index.html") << "<html>panel</html>";
  const auto port = FreePort();
  {
    host::ConfigurationBuilder builder;
    builder.Add(std::make_unique<host::MemoryConfigurationSource>(
        std::vector<std::pair<std::string, std::string>>{{"Server:Port", std::to_string(port)}}, "test"));
    auto configuration = builder.Build();
    // The program's build with the web module alone; its host is not run.
    server::ProgramOptions options;
    options.console_lifetime = false;
    auto program =
        server::BuildProgram(configuration,
                             {{"web",
                               [&](host::ServiceCollection& s, std::shared_ptr<const host::Configuration> c) {
                                 WebConfigurationExtensions::ConfigureWeb(s, *c, root);
                               },
                               {}}},
                             options);
    auto web = program.provider->GetRequiredService<WebHostedService>();
    web->Start();
    const std::string v4 = "http://127.0.0.1:" + std::to_string(port);
    const std::string v6 = "http://[::1]:" + std::to_string(port);
    EXPECT_EQ(Curl("", v4 + "/ping"), "pong 2 200");
    EXPECT_EQ(Curl("-g", v6 + "/ping"), "pong 2 200");
    EXPECT_EQ(Curl("", v4 + "/api/setup/status"), "{\"initialized\":false} 2 200");
    EXPECT_EQ(Curl("-r 6-10", v4 + "/index.html"), "panel 2 206");
    EXPECT_EQ(Curl("", v4 + "/api/unknown"), " 2 404");
    EXPECT_EQ(test::Get(port, "/ping")->body, "pong");
    web->Stop();
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace halvern::relay::web
