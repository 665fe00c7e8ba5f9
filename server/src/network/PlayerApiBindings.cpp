#include "halvern/server/network/PlayerApiBindings.hpp"

#include <algorithm>

namespace halvern::relay::server {

PlayerApiBindings::PlayerApiBindings(PeerManager& peers, RelayServer& server,
                                     ServerMasterClientManager& masters, IScopePlayerLists& lists)
    : peers_(peers), server_(server), masters_(masters), lists_(lists) {}

void PlayerApiBindings::Kick(PlayerId player) {
  if (auto user = peers_.UserOfPlayer(player)) server_.KickPlayer(*user, DisconnectedReason::Kicked);
}

void PlayerApiBindings::DropConnection(PlayerId player) {
  if (auto user = peers_.UserOfPlayer(player)) server_.DropConnection(*user);
}

void PlayerApiBindings::RotateCellMasters(PlayerId player) {
  server_.GetScheduler().Schedule(
      [this](NetworkThreadContext&, PlayerId requester) { masters_.RotateCellMasters(requester); }, player);
}

std::int32_t PlayerApiBindings::GetAreaPlayers(std::uint16_t* buffer, std::int32_t capacity,
                                               const AreaId& area) {
  const auto* list = lists_.AreaPlayers(area);
  return list ? Write(*list, buffer, capacity) : 0;
}

std::int32_t PlayerApiBindings::GetCellPlayers(std::uint16_t* buffer, std::int32_t capacity,
                                               const FullCellId& cell) {
  const auto* list = lists_.CellPlayers(cell);
  return list ? Write(*list, buffer, capacity) : 0;
}

std::int32_t PlayerApiBindings::Write(const std::vector<PlayerId>& list, std::uint16_t* buffer,
                                      std::int32_t capacity) {
  const auto count = static_cast<std::int32_t>(list.size());
  if (count > 0 && buffer && capacity >= count)
    std::transform(list.begin(), list.end(), buffer, [](PlayerId p) { return p.Value(); });
  return count;
}

RpcRelayServer::RpcRelayServer(IRelayServer& server,
                               std::vector<std::shared_ptr<IServerRpcRegistration>> registrations)
    : server_(server), registrations_(std::move(registrations)) {
  for (auto& r : registrations_) r->Register(*this);
}

RpcRelayServer::~RpcRelayServer() {
  for (auto it = registrations_.rbegin(); it != registrations_.rend(); ++it) (*it)->Release(*this);
}

}  // namespace halvern::relay::server
