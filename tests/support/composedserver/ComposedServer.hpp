#pragma once
// The server as the executable builds it (BuildProgram with the shipped
// module set; the web host and the mods only when a test asks for them, and
// any module replaceable), hosted on a thread of its own for end-to-end tests, with helpers to
// run work on its loop thread and to admit test clients. Settings are given as
// configuration keys; without "Save:RootPath" each server saves to a fresh
// folder of its own, removed when it stops. A program folder and a capture
// of the log lines from the start on are options. Use from one test thread.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FreePorts.hpp"
#include "TempSaveRoot.hpp"
#include "halvern/app/ShippedModules.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/telemetry/MasterServerReportingSetup.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "relayclient/RelayTestClient.hpp"

namespace halvern::relay::testing {

using testsupport::FreeUdpPort;

struct ComposedServerOptions {
  using Settings = std::vector<std::pair<std::string, std::string>>;
  Settings settings{};
  // The game module; the shipped one when empty.
  server::ConfigureModule game{};
  // The web host's composition in the web module's place; none when empty
  // (the shipped one listens on the TCP port and keeps data/ beside the
  // program, which parallel tests would share).
  server::ConfigureModule web{};
  // The server-side mods' composition in the mods' place; none when empty.
  server::ConfigureModule mods{};
  // Registers before the composition (what it only adds when missing).
  std::function<void(server::host::ServiceCollection&)> before{};
  // Registers after the composition (a later registration wins).
  std::function<void(server::host::ServiceCollection&)> after{};
  // The relay's UDP port (and the web host's TCP port); a free UDP port when 0.
  int port = 0;
  // The folder the program keeps beside itself ("data", "branding" and "mods"
  // of the reporting), created when missing; the test binary's folder, as
  // the composition has it, when empty.
  std::filesystem::path program_folder{};
  // Records the log lines at this level and above from the composition on
  // (it installs the process's log pipeline: a capture made before the
  // server loses the start's lines) until the server is destroyed; Logs().
  std::optional<logging::LogLevel> capture_logs{};
};

class ComposedServer {
 public:
  // A drawn port can be taken by another process (a parallel test) before
  // the server binds it; that start runs without its game socket, so it is
  // stopped and made again on a newly drawn port.
  explicit ComposedServer(ComposedServerOptions options = {}) : options_(std::move(options)) {
    auto& settings = options_.settings;
    bool has_save_root = false, has_master = false;
    for (const auto& [key, value] : settings) {
      has_save_root |= key == "Save:RootPath";
      has_master |= key == "MasterServerUrl";
    }
    // Reporting stays on this machine unless a test names its master:
    // nothing listens there, so a report fails at once, never on a lookup.
    if (!has_master) settings.emplace_back("MasterServerUrl", "https://127.0.0.1:9/");
    if (!has_save_root) {
      owned_save_root_.emplace();
      settings.push_back(owned_save_root_->Setting());
    }
    for (int attempt = 1;; ++attempt) {
      port_ = options_.port != 0 ? options_.port : FreeUdpPort();
      Start();
      if (WaitRunning()) return;
      auto relay = Get<server::RelayServer>();
      const bool lost_port = options_.port == 0 && relay->IsRunning() && !relay->HasGameSocket();
      Stop();
      if (!lost_port || attempt == kStarts) throw std::runtime_error("the server did not start");
    }
  }
  ~ComposedServer() { Stop(); }
  ComposedServer(const ComposedServer&) = delete;
  ComposedServer& operator=(const ComposedServer&) = delete;

  // Stops the host as a shutdown signal would, and waits for it.
  void Stop() {
    if (!thread_.joinable()) return;
    lifetime_->StopApplication();
    thread_.join();
    host_ = nullptr;
    provider_.reset();
    program_ = server::Program();
  }

  int Port() const { return port_; }
  // What the capture recorded (none without capture_logs).
  std::vector<logging::MemorySink::Record> Logs() const {
    return capture_ ? capture_->Records() : std::vector<logging::MemorySink::Record>{};
  }
  template <class T>
  std::shared_ptr<T> Get() {
    return provider_->GetRequiredService<T>();
  }
  template <class T>
  std::shared_ptr<T> Find() {
    return provider_->GetService<T>();
  }
  // Runs f on the loop thread, which owns the world; throws if the loop has
  // not run it within `wait`.
  template <class F>
  auto OnLoop(F f, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return Get<server::ServerEcsUpdateLoop>()->StoreBinding()->Scheduler().RunSynchronously(
        static_cast<int>(wait.count()), [&](kelpie::engine::ecs::CommandBuffer&) { return f(); });
  }
  // Polls pred on the loop thread until it holds. A loop busy with a long
  // start (a large save restored) is waited for within the same time-out.
  template <class F>
  bool WaitOnLoop(F pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    using Clock = std::chrono::steady_clock;
    for (auto end = Clock::now() + timeout; Clock::now() < end;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (OnLoop(pred, std::max(left, std::chrono::milliseconds(5000)))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // A ticket admitted for `user` (a new user id by default).
  server::ConnectionTicket Admit(const native::Guid& user = native::Guid::NewGuid()) {
    server::ConnectionTicket ticket;
    if (!Get<server::ConnectionTicketStore>()->TryAdmit(user, ticket))
      throw std::runtime_error("not admitted");
    return ticket;
  }
  // Connects and waits for the welcome; the player id it gives.
  api::PlayerId Join(RelayTestClient& client, PlayerIdMode mode = PlayerIdMode::Auto,
                     api::PlayerId requested = {}) {
    client.Connect(port_, Admit(), mode, requested);
    return client.RequireWelcome().Player;
  }
  // Connects as `user` and waits for the welcome.
  api::PlayerId JoinAs(RelayTestClient& client, const native::Guid& user) {
    client.Connect(port_, Admit(user));
    return client.RequireWelcome().Player;
  }
  // Each client joins `area` and activates `cells`; waits until the area holds them all.
  bool EnterArea(std::initializer_list<RelayTestClient*> clients, const api::AreaId& area,
                 std::span<const api::CellId> cells) {
    for (RelayTestClient* c : clients) {
      c->JoinArea(area);
      c->SetActiveCells(cells);
    }
    auto state = Get<server::ServerState>();
    return WaitOnLoop([&] {
      const auto* entry = state->TryGetAreaEntry(area);
      return entry != nullptr && entry->Players.size() == clients.size();
    });
  }
  // A welcomed client, or null.
  std::unique_ptr<RelayTestClient> Connect(PlayerIdMode mode = PlayerIdMode::Auto,
                                           api::PlayerId requested = {}) {
    auto client = std::make_unique<RelayTestClient>();
    server::ConnectionTicket ticket;
    if (!Get<server::ConnectionTicketStore>()->TryAdmit(native::Guid::NewGuid(), ticket)) return nullptr;
    client->Connect(port_, ticket, mode, requested);
    if (!client->WaitWelcome()) return nullptr;
    return client;
  }

  // Running once work handed to the loop runs on the loop's own thread (the
  // start binds the world's scheduler to it). The constructor waits for it.
  bool WaitRunning() {
    auto relay = Get<server::RelayServer>();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < end;) {
      auto loop = Get<server::ServerEcsUpdateLoop>();
      if (relay->IsRunning() && loop->StoreBinding() && !loop->StoreBinding()->Scheduler().IsOnOwnerThread())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  static constexpr int kStarts = 5;

  // Composes the server on port_ and runs its host on a thread of its own.
  void Start() {
    namespace host = server::host;
    auto settings = options_.settings;
    settings.emplace_back("Server:Port", std::to_string(port_));
    host::ConfigurationBuilder builder;
    builder.Add(std::make_unique<host::MemoryConfigurationSource>(std::move(settings)));
    auto configuration = builder.Build();
    auto modules = app::ShippedModules();
    for (auto& module : modules) {
      if (module.name == "game" && options_.game) module.configure = options_.game;
      if (module.name == "web") module.configure = options_.web;
      if (module.name == "mods") module.configure = options_.mods;
    }
    server::ProgramOptions program;
    program.console_lifetime = false;
    program.before = options_.before;
    program.after = [this](host::ServiceCollection& services) {
      if (options_.capture_logs) capture_.emplace(*options_.capture_logs);
      if (!options_.program_folder.empty()) {
        std::filesystem::create_directories(options_.program_folder);
        services.AddSingleton<server::MasterServerReportingSetup>(
            [folder = options_.program_folder](server::host::ServiceProvider&) {
              auto setup = std::make_shared<server::MasterServerReportingSetup>();
              setup->program_folder = folder;
              return setup;
            });
      }
      if (options_.after) options_.after(services);
    };
    program_ = server::BuildProgram(configuration, modules, program);
    lifetime_ = program_.lifetime;
    provider_ = program_.provider;
    host_ = program_.host.get();
    thread_ = std::thread([this] { host_->Run(); });
  }

  ComposedServerOptions options_;
  int port_ = 0;
  std::optional<testsupport::TempSaveRoot> owned_save_root_;  // removed after the stop
  std::optional<logging::ScopedLogCapture> capture_;          // also records the stop
  server::Program program_;
  std::shared_ptr<server::host::HostApplicationLifetime> lifetime_;
  std::shared_ptr<server::host::ServiceProvider> provider_;
  server::host::Host* host_ = nullptr;  // program_'s
  std::thread thread_;
};

}  // namespace halvern::relay::testing
