#pragma once
// The server's receiving end of entity replication: a client's EcsDelta (5)
// is handed from the network thread to the world's loop thread and applied
// there through the job registry, with the sender as the authoritative sender
// (only its own entities change) and change tracking against the client's
// last observed time. Handlers attach at construction and detach at
// destruction. Creation and deletion messages and the server system groups
// join here with the world state.
#include <cstdint>
#include <memory>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/replication/IChangeTrackingStore.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/server/host/ServerLoop.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace halvern::relay::server {

class ServerNetworkedStateSynchronizer {
 public:
  ServerNetworkedStateSynchronizer(RelayServer& relay, api::multiplayer::NetworkedComponentJobRegistry& jobs,
                                   ServerEcsUpdateLoop& loop, IServerNetworkTime& time,
                                   api::multiplayer::IChangeTrackingStore& change_tracking,
                                   logging::Logger logger);
  ~ServerNetworkedStateSynchronizer();
  ServerNetworkedStateSynchronizer(const ServerNetworkedStateSynchronizer&) = delete;
  ServerNetworkedStateSynchronizer& operator=(const ServerNetworkedStateSynchronizer&) = delete;

  // True on the calling thread while a client's message is being applied.
  static bool IsApplyingRemote() noexcept;

  // Loop thread: one delta message after its code (last observed time,
  // component id, entries). A malformed message or a last observed time
  // ahead of the server's is dropped with one line per sender and second.
  void ApplyDelta(transport::NetDataReader& reader, api::PlayerId sender);

 private:
  void Refused(api::PlayerId sender, const std::exception& error);

  RelayServer& relay_;
  api::multiplayer::NetworkedComponentJobRegistry& jobs_;
  ServerEcsUpdateLoop& loop_;
  IServerNetworkTime& time_;
  api::multiplayer::IChangeTrackingStore& change_tracking_;
  logging::Logger logger_;
  MessageHandlerPtr delta_handler_;
  logging::LogRateLimiter refusal_limiter_;  // per sender, about one line per second
};

}  // namespace halvern::relay::server
