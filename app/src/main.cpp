#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "halvern/logging/Log.hpp"

int main() {
  auto log = halvern::logging::GetLogger("Halvern.Relay.Server.Program");
  std::ifstream in("config.json");
  if (!in) {
    std::fprintf(stderr, "config.json not found in %s\n", std::filesystem::current_path().c_str());
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  log.Information("Read configuration {Config}", ss.str());
  return 0;
}
