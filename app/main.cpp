#include <string>
#include <vector>

#include "halvern/app/ShippedModules.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/Program.hpp"

extern char** environ;

int main(int argc, char** argv) {
  // Before any thread exists, so that only the watcher thread receives them,
  // and no write to a socket whose peer left can end the process.
  halvern::relay::server::host::SignalWatcher::BlockTerminationSignals();
  halvern::relay::server::host::SignalWatcher::IgnoreBrokenPipes();
  std::vector<std::string> args(argv + 1, argv + argc);
  return halvern::relay::server::RunProgram(args, environ, halvern::relay::app::ShippedModules());
}
