#pragma once
// The composed server (as the executable composes it) hosted on its own
// thread for end-to-end replication tests, with helpers to run work on its
// loop thread and to admit test clients.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TempSaveRoot.hpp"
#include "halvern/game/registration/VantorConfigurationExtensions.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/host/ServerLoop.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "relayclient/RelayTestClient.hpp"

namespace halvern::relay::server::vantor::test {

using namespace std::chrono_literals;

inline int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class ReplicationServer {
 public:
  explicit ReplicationServer(std::vector<std::pair<std::string, std::string>> settings = {})
      : port_(FreeUdpPort()), lifetime_(std::make_shared<host::HostApplicationLifetime>()) {
    settings.emplace_back("Server:Port", std::to_string(port_));
    bool own_saves = true;
    for (const auto& [key, value] : settings) own_saves &= key != "Save:RootPath";
    if (own_saves) settings.push_back(saves_.Setting());
    host::ConfigurationBuilder builder;
    builder.Add(std::make_unique<host::MemoryConfigurationSource>(std::move(settings)));
    auto configuration = builder.Build();
    host::ServiceCollection services;
    services.AddInstance(configuration);
    services.AddInstance(lifetime_);
    ComposeServices(services, configuration, &VantorConfigurationExtensions::ConfigureVantor);
    provider_ = std::make_shared<host::ServiceProvider>(std::move(services));
    host_ = std::make_unique<host::Host>(provider_, lifetime_,
                                         logging::GetLogger("Halvern.Relay.Server.Host"), false);
    ConfigurationExtensions::CreateEagerServices(*provider_);
    thread_ = std::thread([this] { host_->Run(); });
    if (!WaitRunning()) throw std::runtime_error("the server did not start");
  }
  ~ReplicationServer() {
    lifetime_->StopApplication();
    thread_.join();
    host_.reset();
    provider_.reset();
  }

  int Port() const { return port_; }
  template <class T>
  std::shared_ptr<T> Get() {
    return provider_->GetRequiredService<T>();
  }
  // Runs f on the loop thread, which owns the world.
  template <class F>
  auto OnLoop(F f) {
    return Get<ServerEcsUpdateLoop>()->StoreBinding()->Scheduler().RunSynchronously(
        5000, [&](kelpie::engine::ecs::CommandBuffer&) { return f(); });
  }
  // Polls pred on the loop thread until it holds.
  template <class F>
  bool WaitOnLoop(F pred, std::chrono::milliseconds timeout = 5s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (OnLoop(pred)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Connects and waits for the welcome.
  api::PlayerId Join(testing::RelayTestClient& client) {
    ConnectionTicket ticket;
    if (!Get<ConnectionTicketStore>()->TryAdmit(native::Guid::NewGuid(), ticket))
      throw std::runtime_error("not admitted");
    client.Connect(port_, ticket);
    auto welcome = client.WaitWelcome();
    if (!welcome) throw std::runtime_error("no welcome");
    return welcome->Player;
  }

 private:
  // First: it outlives the server that writes into it.
  halvern::testsupport::TempSaveRoot saves_;
  bool WaitRunning() {
    auto relay = Get<RelayServer>();
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (relay->IsRunning() && Get<ServerEcsUpdateLoop>()->StoreBinding()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  int port_;
  std::shared_ptr<host::HostApplicationLifetime> lifetime_;
  std::shared_ptr<host::ServiceProvider> provider_;
  std::unique_ptr<host::Host> host_;
  std::thread thread_;
};

}  // namespace halvern::relay::server::vantor::test
