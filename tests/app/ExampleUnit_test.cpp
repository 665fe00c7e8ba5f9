// The example systemd unit: restarts are prevented for the configuration's
// exit code only, files are private to the service's user, and the unit
// verifies offline (systemd-analyze, where installed) once the program path
// exists: the built program and a scratch folder stand in for /opt/halvern.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "ProgramFolder.hpp"
#include "TimedCommand.hpp"
#include "halvern/server/host/Program.hpp"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const fs::path kUnit = fs::path(HALVERN_SOURCE_DIR) / "examples" / "halvern-relay.service";

TEST(ExampleUnit, PreventsRestartsOnlyForTheConfigurationCodeAndKeepsFilesPrivate) {
  const std::string unit = Read(kUnit);
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nRestartPreventExitStatus=" +
                      std::to_string(halvern::relay::server::kExitConfiguration) + "\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nUMask=0077\n"), std::string::npos) << unit;
}

TEST(ExampleUnit, VerifiesOfflineOnceTheProgramIsInPlace) {
  using halvern::testsupport::RunCommand;
  if (!RunCommand("command -v systemd-analyze > /dev/null 2>&1", std::chrono::seconds(10)).Succeeded())
    GTEST_SKIP() << "systemd-analyze is not installed";
  halvern::testsupport::ProgramFolder folder(HALVERN_RELAY_BINARY, "example-unit");
  const std::string unit = std::regex_replace(
      std::regex_replace(Read(kUnit), std::regex("/opt/halvern/run/halvern-relay"),
                         (folder.Path() / fs::path(HALVERN_RELAY_BINARY).filename()).string()),
      std::regex("/opt/halvern/run"), folder.Path().string());
  const fs::path copy = folder.Path() / "halvern-relay.service";
  std::ofstream(copy) << unit;
  const fs::path out = folder.Path() / "verify.txt";
  const auto verified =
      RunCommand("systemd-analyze verify '" + copy.string() + "' > '" + out.string() + "' 2>&1",
                 std::chrono::seconds(60));
  EXPECT_EQ(verified.status, 0) << (verified.timed_out ? "timed out\n" : "") << Read(out);
  EXPECT_EQ(Read(out), "");
}

}  // namespace
