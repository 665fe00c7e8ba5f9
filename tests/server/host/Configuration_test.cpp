/*
 * Builds configurations from a temporary config.json, command-line arguments and environment
 * strings, then checks which value wins, how values bind into the option records and the exact
 * text of refusals. Tests on the directory fixture that need a file write it first and then call
 * Build, which runs the real builder against that directory and returns the merged result. Tests
 * that need no file go through FromPairs, which fills one in-memory source. ErrorOf and BindAll
 * turn a refusal into its text so that messages compare as strings, while an absent or malformed
 * file surfaces as its own exception type.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/Program.hpp"
#include "halvern/server/host/ServerOptions.hpp"

namespace halvern::relay::server {
namespace {

namespace fs = std::filesystem;

// A test starts with an empty directory: there is no config.json until it calls WriteConfig, which
// the missing-file test relies on.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test names are unique within the fixture, so the name alone already keeps two tests of one
    // run out of the same directory.
    dir_ = fs::temp_directory_path() /
           ("host-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown can leave its directory behind, and an old config.json
    // would then be read as if this test had written it. Removing a path that does not exist is no
    // error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // following Build reads it. Opening truncates, which lets one test rewrite the file case by
  // case.
  void WriteConfig(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }
  // Environment entries are NAME=value strings, handed over as an argument. When loading fails,
  // the exception leaves from here before the output check, so the failure tests catch it
  // directly.
  std::shared_ptr<const host::Configuration> Build(std::vector<std::string> args,
                                                   std::vector<std::string> env = {}) {
    // The pointers borrow from env, which outlives the call. The closing null marks the end of the
    // array, as in a POSIX environment block, and is there even when env is empty.
    std::vector<const char*> environ;
    for (auto& e : env) environ.push_back(e.c_str());
    environ.push_back(nullptr);
    std::ostringstream out;
    auto config = BuildConfiguration(ProgramArguments::Parse(args), environ.data(), dir_, out);
    // EXPECT is needed here: the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(out.str(), "Using self-hosted configuration\n");
    return config;
  }
  fs::path dir_;
};

TEST(ProgramArgumentsTest, RemovesEveryExactNoDisconnectFlag) {
  // Only the exact lower-case spelling counts. Both copies are taken out and set the flag, while
  // the upper-case form and the =true form stay in Filtered in their original order.
  std::vector<std::string> args{"--no-disconnect", "--Server:Port=1", "--NO-DISCONNECT",
                                "--no-disconnect=true", "--no-disconnect"};
  auto parsed = ProgramArguments::Parse(args);
  EXPECT_TRUE(parsed.NoDisconnect);
  EXPECT_EQ(parsed.Filtered,
            (std::vector<std::string>{"--Server:Port=1", "--NO-DISCONNECT", "--no-disconnect=true"}));
  std::vector<std::string> none{"--No-Disconnect"};
  EXPECT_FALSE(ProgramArguments::Parse(none).NoDisconnect);
}

TEST_F(ConfigDir, SourcesFollowTheirPrecedence) {
  // The file's values differ from those the cases set elsewhere, so the expected text shows which
  // source won: 7000 and "file" can only come from here.
  WriteConfig(R"({"Server": {"Port": 7000, "Password": "file"}, "ServerList": {"Name": "file"}})");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string key;
    std::optional<std::string> expected;
  };
  // Read together, the rows give the order from weakest to strongest: command line, config.json,
  // RELAY_ variables, the pair made from --no-disconnect. A double underscore in a variable's name
  // stands for the colon in the key, so RELAY_Server__Port sets Server:Port.
  const Case cases[] = {
      // config.json wins over the command line
      {{"--Server:Port=1"}, {}, "Server:Port", "7000"},
      // a key only on the command line still arrives
      {{"--Server:Extra", "cli"}, {}, "Server:Extra", "cli"},
      // a RELAY_ variable overrides both
      {{"--Server:Port=1"}, {"RELAY_Server__Port=9000"}, "Server:Port", "9000"},
      // the prefix is matched ignoring case and removed; other variables are not read
      {{}, {"relay_ServerList__Name=env", "Server__Password=plain"}, "ServerList:Name", "env"},
      {{}, {"Server__Password=plain"}, "Server:Password", "file"},
      // the flag's in-memory pair beats a variable saying false
      {{"--no-disconnect"}, {"RELAY_Server__NoDisconnect=false"}, "Server:NoDisconnect", "true"},
      {{}, {"RELAY_Server__NoDisconnect=false"}, "Server:NoDisconnect", "false"},
      // keys are case-insensitive across sources
      {{}, {"RELAY_SERVER__PASSWORD=env"}, "server:password", "env"},
      {{}, {}, "Server:Missing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = Build(c.args, c.env);
    EXPECT_EQ(config->Get(c.key), c.expected) << c.key;
  }
}

TEST_F(ConfigDir, NoDisconnectFlagBindsIntoServerOptions) {
  WriteConfig(R"({"Server": {"Port": 7000}})");
  // Giving the flag twice equals giving it once. The file does not mention NoDisconnect, so the
  // true below comes from the flag alone.
  auto options = ServerOptions::Bind(*Build({"--no-disconnect", "--no-disconnect"}));
  EXPECT_TRUE(options.NoDisconnect);
  EXPECT_EQ(options.Port, 7000);
}

TEST_F(ConfigDir, MissingConfigFileFailsEvenWithEveryVariableSet) {
  try {
    // Nothing has written config.json, so Build must throw: a valid port from the environment does
    // not make up for the file.
    Build({}, {"RELAY_Server__Port=7000"});
    FAIL() << "expected a failure";
  } catch (const IOException& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("config.json"), std::string::npos) << what;
    EXPECT_NE(what.find("not found"), std::string::npos) << what;
  }
}

TEST_F(ConfigDir, MalformedConfigFileNamesFileAndLine) {
  // Lines count from 1: the first holds the opening brace, the second opens Server, and the
  // doubled comma is on the third.
  WriteConfig("{\n  \"Server\": {\n    \"Port\": 7000,,\n  }\n}\n");
  try {
    Build({});
    FAIL() << "expected a failure";
  } catch (const FormatException& e) {
    std::string what = e.what();
    EXPECT_NE(what.find((dir_ / "config.json").string()), std::string::npos) << what;
    EXPECT_NE(what.find("line 3"), std::string::npos) << what;
  }
}

TEST(JsonConfigurationTest, FlattensSectionsArraysAndValues) {
  // Section names are joined with colons and array elements are keyed by their index from 0, so L
  // becomes L:0 = x and L:1 = y.
  auto data = host::JsonFileConfigurationSource::Parse(
      R"({"A": {"B": {"C": 1.5}}, "L": ["x", "y"], "T": true, "N": null, "E": {}})", "test.json");
  host::Configuration config(data);
  EXPECT_EQ(config.Get("a:b:c"), "1.5");
  EXPECT_EQ(config.Get("L:1"), "y");
  // A JSON true is stored as text with a capital T, and this comparison is case-sensitive.
  EXPECT_EQ(config.Get("T"), "True");
  EXPECT_EQ(config.Get("N"), std::nullopt);
  EXPECT_EQ(config.Get("E"), std::nullopt);
  // The root must be an object. The next input fails because "a" and "A" are the same key once
  // case is ignored.
  EXPECT_THROW(host::JsonFileConfigurationSource::Parse("[1]", "t.json"), FormatException);
  EXPECT_THROW(host::JsonFileConfigurationSource::Parse(R"({"a": 1, "A": 2})", "t.json"), FormatException);
}

TEST(JsonConfigurationTest, NullInNewerSourceDoesNotHideOlderValue) {
  host::ConfigurationBuilder builder;
  builder.Add(std::make_unique<host::MemoryConfigurationSource>(
      std::vector<std::pair<std::string, std::string>>{{"Server:Password", "old"}}));
  // The in-memory source is filled with plain strings here, so a local source is used to hand over
  // a key that has no value.
  struct NullSource : host::IConfigurationSource {
    host::ConfigurationData Load() const override { return {{"Server:Password", std::nullopt}}; }
    std::string Describe(std::string_view) const override { return "the null source"; }
  };
  // Added second, this source would win if it carried a value; its nullopt counts as nothing said,
  // and "old" stays visible.
  builder.Add(std::make_unique<NullSource>());
  EXPECT_EQ(builder.Build()->Get("Server:Password"), "old");
}

// Values bound from here are reported as coming from "the in-memory settings". An empty list gives
// a configuration without keys, which the tests of defaults use.
std::shared_ptr<const host::Configuration> FromPairs(std::vector<std::pair<std::string, std::string>> pairs) {
  host::ConfigurationBuilder builder;
  builder.Add(std::make_unique<host::MemoryConfigurationSource>(std::move(pairs)));
  return builder.Build();
}

// Returns a marker when nothing is thrown, so a missing exception shows up as a readable mismatch.
// Other exception types pass through.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvalidOperationException& e) {
    return e.what();
  }
  return "(no error)";
}

// Every option record bound as at start; the first refusal's text, or "".
std::string BindAll(const host::Configuration& config) {
  try {
    // The server options bind before the telemetry options, so a row about Telemetry:Mode must
    // supply a valid port, or the port's refusal would be returned instead.
    AppSettings::Bind(config);
    ServerOptions::Bind(config);
    ServerListOptions::Bind(config);
    SelfHostedTelemetryOptions::Bind(config);
  } catch (const InvalidOperationException& e) {
    return e.what();
  }
  return "";
}

TEST_F(ConfigDir, RefusedValuesNameTheirKeyAndSource) {
  struct Case {
    std::string file;  // config.json
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;  // "" when accepted; "{file}" stands for config.json's path
  };
  // Ends the message for empty and out-of-range ports. 70000 fits an Int32 and is refused by the
  // range; 99999999999 exceeds 2147483647 and already fails conversion, as "abc" does. A missing
  // or null port has a message of its own.
  const std::string range = "; the port must be 1 to 65535";
  // Command-line rows use "{}" as the file, because config.json outranks arguments and a port
  // there would hide the one under test. Messages quote the source as it was spelled, such as
  // relay_SERVER__port, or both tokens of '/Server:Port 0'.
  const Case cases[] = {
      {R"({"Server": {"Port": 1}})", {}, {}, ""},
      {R"({"Server": {"Port": 65535}})", {}, {}, ""},
      {R"({"Server": {"Port": 65536}})", {}, {}, "\"Server:Port\" is 65536 in the file '{file}'" + range},
      {R"({"Server": {"Port": 70000}})", {}, {}, "\"Server:Port\" is 70000 in the file '{file}'" + range},
      {R"({"Server": {"Port": -1}})", {}, {}, "\"Server:Port\" is -1 in the file '{file}'" + range},
      {R"({"Server": {"Port": 0}})", {}, {}, "\"Server:Port\" is 0 in the file '{file}'" + range},
      {R"({"Server": {}})", {}, {}, "config.json \"Server:Port\" is missing or invalid"},
      {R"({"Server": {"Port": null}})", {}, {}, "config.json \"Server:Port\" is missing or invalid"},
      // an empty variable is the variable's fault, not the file's
      {R"({"Server": {"Port": 7000}})",
       {},
       {"RELAY_Server__Port="},
       "\"Server:Port\" is empty in the environment variable RELAY_Server__Port" + range},
      {R"({"Server": {"Port": 7000}})",
       {},
       {"relay_SERVER__port=70000"},
       "\"Server:Port\" is 70000 in the environment variable relay_SERVER__port" + range},
      {"{}",
       {"--Server:Port=-1"},
       {},
       "\"Server:Port\" is -1 in the command line ('--Server:Port=-1')" + range},
      {"{}",
       {"/Server:Port", "0"},
       {},
       "\"Server:Port\" is 0 in the command line ('/Server:Port 0')" + range},
      {R"({"Server": {"Port": "abc"}})",
       {},
       {},
       "Failed to convert configuration value at 'Server:Port' to type 'Int32'. The value comes from the "
       "file "
       "'{file}'."},
      {R"({"Server": {"Port": 99999999999}})",
       {},
       {},
       "Failed to convert configuration value at 'Server:Port' to type 'Int32'. The value comes from the "
       "file "
       "'{file}'."},
      {R"({"Server": {"Port": 7777, "NoDisconnect": "yes"}})",
       {},
       {},
       "Failed to convert configuration value at 'Server:NoDisconnect' to type 'Boolean'. The value comes "
       "from "
       "the file '{file}'."},
      // an enumeration outside its members
      {R"({"Server": {"Port": 7777}, "Telemetry": {"Mode": "Verbose"}})",
       {},
       {},
       "Failed to convert configuration value at 'Telemetry:Mode' to type 'TelemetryMode'. The value comes "
       "from "
       "the file '{file}'."},
      {R"({"Server": {"Port": 7777}})",
       {},
       {"RELAY_Telemetry__Mode=2"},
       "Failed to convert configuration value at 'Telemetry:Mode' to type 'TelemetryMode'. The value comes "
       "from "
       "the environment variable RELAY_Telemetry__Mode."},
  };
  const std::string file = (dir_ / "config.json").string();
  for (const auto& c : cases) {
    WriteConfig(c.file);
    std::string expected = c.error;
    // 6 is the length of "{file}". Replacing one occurrence is enough, since no expected text
    // holds more; rows that blame a variable or an argument have none and stay as they are.
    if (auto at = expected.find("{file}"); at != std::string::npos) expected.replace(at, 6, file);
    EXPECT_EQ(BindAll(*Build(c.args, c.env)), expected) << c.file;
  }
}

TEST(ServerOptionsTest, PortAndFlagsBind) {
  auto ok = ServerOptions::Bind(*FromPairs({{"server:port", "7777"}, {"Server:NoDisconnect", "TRUE"}}));
  EXPECT_EQ(ok.Port, 7777);
  EXPECT_TRUE(ok.NoDisconnect);
  // Password is optional: left out, it stays unset.
  EXPECT_FALSE(ok.Password.has_value());
}

TEST(ServerOptionsTest, TelemetryModeByNameOrNumber) {
  struct Case {
    std::optional<std::string> value;
    std::optional<TelemetryMode> expected;  // none: conversion error
  };
  // Names match ignoring case, and numbers must belong to a member: 7 is a valid integer but is
  // refused just as the unknown name is.
  const Case cases[] = {
      {std::nullopt, TelemetryMode::Full},
      {"Basic", TelemetryMode::Basic},
      {"basic", TelemetryMode::Basic},
      {"0", TelemetryMode::Basic},
      {"1", TelemetryMode::Full},
      {"Verbose", std::nullopt},
      {"7", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // A row without a value leaves the key out altogether, which is how the default mode is
    // reached.
    if (c.value) pairs.emplace_back("Telemetry:Mode", *c.value);
    auto config = FromPairs(pairs);
    if (c.expected) {
      EXPECT_EQ(SelfHostedTelemetryOptions::Bind(*config).Mode, *c.expected);
    } else {
      EXPECT_EQ(
          ErrorOf([&] { SelfHostedTelemetryOptions::Bind(*config); }),
          "Failed to convert configuration value at 'Telemetry:Mode' to type 'TelemetryMode'. The value "
          "comes from the in-memory settings.");
    }
  }
}

TEST(ServerOptionsTest, SsoAuthorityDropsTrailingSlashes) {
  // Both slashes must go, not just the last one.
  EXPECT_EQ(AppSettings::Bind(*FromPairs({{"MasterServerUrl", "https://m.example//"}})).SsoAuthority(),
            "https://m.example");
  EXPECT_EQ(AppSettings::Bind(*FromPairs({{"MasterServerUrl", "https://m.example"}})).SsoAuthority(),
            "https://m.example");
  auto defaults = AppSettings::Bind(*FromPairs({}));
  EXPECT_EQ(defaults.MasterServerUrl, AppSettings::DefaultMasterServerUrl);
  EXPECT_EQ(defaults.MasterServerApiKey, "");
}

TEST(ServerOptionsTest, ServerListBindsWithDefaultsAndErrors) {
  auto defaults = ServerListOptions::Bind(*FromPairs({}));
  EXPECT_FALSE(defaults.Enabled);
  EXPECT_EQ(defaults.MaxPlayers, 0);
  // PublicPort is optional, so "not configured" stays distinct from a number, whereas MaxPlayers
  // falls back to plain 0.
  EXPECT_FALSE(defaults.PublicPort.has_value());
  auto set = ServerListOptions::Bind(*FromPairs({{"ServerList:Enabled", "true"},
                                                 {"ServerList:MaxPlayers", "16"},
                                                 {"ServerList:PublicPort", "27015"},
                                                 {"ServerList:Country", "DE"}}));
  EXPECT_TRUE(set.Enabled);
  EXPECT_EQ(set.MaxPlayers, 16);
  // Comparing the optional with a number passes only if it holds a value and that value is equal.
  EXPECT_EQ(set.PublicPort, 27015);
  EXPECT_EQ(set.Country, "DE");
  EXPECT_EQ(
      ErrorOf([] {
        ServerListOptions::Bind(*FromPairs({{"ServerList:PublicPort", "x"}}));
      }),
      "Failed to convert configuration value at 'ServerList:PublicPort' to type 'Int32'. The value comes "
      "from the in-memory settings.");
}

}  // namespace
}  // namespace halvern::relay::server
