#pragma once
// The player operations handed to mods through the mod callback table, and
// the list of server RPC registrations attached to the relay.
#include <cstdint>
#include <memory>
#include <vector>

#include "halvern/server/network/PeerManager.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/network/ServerMasterClientManager.hpp"

namespace halvern::relay::server {

// Area and cell player lists of the world state (loop thread).
class IScopePlayerLists {
 public:
  virtual ~IScopePlayerLists() = default;
  virtual const std::vector<PlayerId>* AreaPlayers(const AreaId& area) = 0;
  virtual const std::vector<PlayerId>* CellPlayers(const FullCellId& cell) = 0;
};

class PlayerApiBindings {
 public:
  PlayerApiBindings(PeerManager& peers, RelayServer& server, ServerMasterClientManager& masters,
                    IScopePlayerLists& lists);

  void Kick(PlayerId player);
  void DropConnection(PlayerId player);
  // Carried to the loop thread, where the world's scope entries live.
  void RotateCellMasters(PlayerId player);
  // The list's length; the ids are copied only when capacity holds them all.
  std::int32_t GetAreaPlayers(std::uint16_t* buffer, std::int32_t capacity, const AreaId& area);
  std::int32_t GetCellPlayers(std::uint16_t* buffer, std::int32_t capacity, const FullCellId& cell);
  static std::int32_t Write(const std::vector<PlayerId>& list, std::uint16_t* buffer, std::int32_t capacity);

 private:
  PeerManager& peers_;
  RelayServer& server_;
  ServerMasterClientManager& masters_;
  IScopePlayerLists& lists_;
};

class RpcRelayServer;

// One set of server RPC handlers.
class IServerRpcRegistration {
 public:
  virtual ~IServerRpcRegistration() = default;
  virtual void Register(RpcRelayServer& server) = 0;
  virtual void Release(RpcRelayServer& server) = 0;
};

// Registers every server RPC registration in order; releases them in reverse.
class RpcRelayServer {
 public:
  RpcRelayServer(IRelayServer& server, std::vector<std::shared_ptr<IServerRpcRegistration>> registrations);
  ~RpcRelayServer();
  RpcRelayServer(const RpcRelayServer&) = delete;
  RpcRelayServer& operator=(const RpcRelayServer&) = delete;
  IRelayServer& Server() noexcept { return server_; }

 private:
  IRelayServer& server_;
  std::vector<std::shared_ptr<IServerRpcRegistration>> registrations_;
};

}  // namespace halvern::relay::server
