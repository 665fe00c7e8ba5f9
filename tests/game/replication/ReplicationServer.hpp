#pragma once
// The composed server for the end-to-end replication tests: the shared
// composed-server fixture, started with optional extra settings.
#include <string>
#include <utility>
#include <vector>

#include "composedserver/ComposedServer.hpp"

namespace halvern::relay::server::vantor::test {

using namespace std::chrono_literals;
using ::halvern::relay::testing::FreeUdpPort;

class ReplicationServer : public ::halvern::relay::testing::ComposedServer {
 public:
  explicit ReplicationServer(std::vector<std::pair<std::string, std::string>> settings = {})
      : ComposedServer(::halvern::relay::testing::ComposedServerOptions{.settings = std::move(settings)}) {}
};

}  // namespace halvern::relay::server::vantor::test
