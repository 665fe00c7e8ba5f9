// Feeds the configuration reader what an operator's machine hands the
// program: config.json, the command line and the environment. The input is
// the three parts separated by NUL bytes: the file's text, the arguments
// one per line, the variables ("NAME=value") one per line. The program's
// own start sequence builds the configuration and binds the options; a
// refusal is an exception, never a crash. Then: the flag is filtered as the
// entry point says, and every key holds the value of the last source that
// gives it one (command line, config.json, RELAY_ variables, the flag).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "TempFolder.hpp"
#include "halvern/save/SaveOptions.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/Program.hpp"
#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/server/world/PlayerShareOptions.hpp"

namespace halvern::relay::server {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "configuration fuzzer: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    lines.emplace_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Each source's pairs as the builder loads them, lowest first.
std::vector<host::ConfigurationData> SourcesOf(const ProgramArguments& arguments,
                                               const char* const* environment,
                                               const std::filesystem::path& root) {
  std::vector<host::ConfigurationData> sources;
  sources.push_back(host::CommandLineConfigurationSource(arguments.Filtered).Load());
  sources.push_back(host::JsonFileConfigurationSource(root / "config.json", false).Load());
  sources.push_back(host::EnvironmentConfigurationSource("RELAY_", environment).Load());
  if (arguments.NoDisconnect) sources.push_back({{"Server:NoDisconnect", "true"}});
  return sources;
}

void CheckFlag(const std::vector<std::string>& args, const ProgramArguments& parsed) {
  std::vector<std::string> rest;
  bool flag = false;
  // The program's own flags (help and version print and exit) go too.
  for (const auto& a : args) {
    if (a == "--no-disconnect")
      flag = true;
    else if (a != "--help" && a != "-h" && a != "--version")
      rest.push_back(a);
  }
  if (parsed.NoDisconnect != flag) Fail("the no-disconnect flag was not read as given");
  if (parsed.Filtered != rest) Fail("the remaining arguments are not the others in their order");
}

void CheckPrecedence(const host::Configuration& merged, const std::vector<host::ConfigurationData>& sources) {
  for (const auto& source : sources) {
    for (const auto& [key, ignored] : source) {
      std::optional<std::string> expected;
      for (const auto& s : sources)
        if (auto it = s.find(key); it != s.end() && it->second) expected = it->second;
      auto it = merged.Data().find(key);
      const std::optional<std::string> actual = it == merged.Data().end() ? std::nullopt : it->second;
      if (actual != expected) Fail("the key '" + key + "' does not hold the value of its last source");
    }
  }
}

int FuzzOne(const std::uint8_t* data, std::size_t size) {
  static testsupport::TempFolder folder("configuration");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = input.find('\0');
  const std::string_view json = input.substr(0, first);
  std::string_view rest = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  const auto second = rest.find('\0');
  const auto args = Lines(rest.substr(0, second));
  const auto variables =
      second == std::string_view::npos ? std::vector<std::string>() : Lines(rest.substr(second + 1));
  std::vector<const char*> environment;
  for (const auto& v : variables) environment.push_back(v.c_str());
  environment.push_back(nullptr);
  {
    std::ofstream out(folder.Path() / "config.json", std::ios::binary | std::ios::trunc);
    out.write(json.data(), static_cast<std::streamsize>(json.size()));
  }

  const auto arguments = ProgramArguments::Parse(args);
  CheckFlag(args, arguments);
  std::ostringstream out;
  std::shared_ptr<const host::Configuration> configuration;
  try {
    configuration = BuildConfiguration(arguments, environment.data(), folder.Path(), out);
  } catch (const std::exception&) {
    return 0;  // the program reports it and exits 1
  }
  CheckPrecedence(*configuration, SourcesOf(arguments, environment.data(), folder.Path()));
  // The options the composition binds; a value that does not convert is an error.
  const auto bind = [&](auto&& f) {
    try {
      f();
    } catch (const std::exception&) {
    }
  };
  bind([&] { AppSettings::Bind(*configuration); });
  bind([&] { ServerOptions::Bind(*configuration); });
  bind([&] { ServerListOptions::Bind(*configuration); });
  bind([&] { SelfHostedTelemetryOptions::Bind(*configuration); });
  bind([&] { PlayerShareOptions::Bind(*configuration); });
  bind([&] { save::SaveOptions::Bind(*configuration); });
  return 0;
}

}  // namespace
}  // namespace halvern::relay::server

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return halvern::relay::server::FuzzOne(data, size);
}
