#pragma once
// The composed server for the fuzzers (BuildProgram with the game module, on
// a save folder of its own, quiet), its host on a thread of its own and its
// loop ticking only when asked (SteppedRelayLoop). `before_run` sees the
// network server before anything starts (a fuzzer takes its transport
// there). One per process (the process has one schema); driven from one
// thread.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SteppedRelayLoop.hpp"
#include "TempSaveRoot.hpp"
#include "halvern/game/registration/VantorConfigurationExtensions.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace halvern::relay::testing {

class FuzzedGameServer {
 public:
  explicit FuzzedGameServer(const std::function<void(server::RelayServer&)>& before_run = {}) {
    namespace host = server::host;
    host::ConfigurationBuilder builder;
    builder.Add(
        std::make_unique<host::MemoryConfigurationSource>(std::vector<std::pair<std::string, std::string>>{
            {"Server:Port", "7777"},
            saves_.Setting(),
            // Reporting stays on this machine: nothing listens there.
            {"MasterServerUrl", "https://127.0.0.1:9/"}}));
    server::ProgramModules modules{
        {"game", &server::vantor::VantorConfigurationExtensions::ConfigureVantor, {}}};
    server::ProgramOptions options;
    options.console_lifetime = false;
    options.after = [](host::ServiceCollection& services) {
      // Millions of hostile inputs: their lines would only slow the run.
      logging::LogConfiguration quiet;
      quiet.minimum_level = logging::LogLevel::Fatal;
      logging::ConfigureLogging(std::move(quiet));
      services.ReplaceSingleton<server::IRelayServerLoop>([](host::ServiceProvider& sp) {
        return std::make_shared<SteppedRelayLoop>(sp.GetRequiredService<server::RelayServer>());
      });
    };
    program_ = server::BuildProgram(builder.Build(), modules, options);
    loop_ = std::dynamic_pointer_cast<SteppedRelayLoop>(Get<server::IRelayServerLoop>());
    if (before_run) before_run(*Get<server::RelayServer>());
    host_ = std::thread([this] { program_.host->Run(); });
    loop_->WaitRunning();
  }
  ~FuzzedGameServer() { Stop(); }
  FuzzedGameServer(const FuzzedGameServer&) = delete;
  FuzzedGameServer& operator=(const FuzzedGameServer&) = delete;

  // The host stops as on a shutdown signal.
  void Stop() {
    if (!host_.joinable()) return;
    loop_->TickFreely();
    program_.lifetime->StopApplication();
    host_.join();
  }

  template <class T>
  std::shared_ptr<T> Get() {
    return program_.provider->GetRequiredService<T>();
  }
  SteppedRelayLoop& Loop() { return *loop_; }

 private:
  testsupport::TempSaveRoot saves_;  // first: it outlives the server
  server::Program program_;
  std::shared_ptr<SteppedRelayLoop> loop_;
  std::thread host_;
};

}  // namespace halvern::relay::testing
