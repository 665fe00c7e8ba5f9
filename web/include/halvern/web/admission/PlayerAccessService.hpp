#pragma once
// Player admission: whether a player may join (server ban by the master,
// full server while listed, player ban, server password, whitelist with the
// administrator bypass, in that order) and the one-use connection ticket,
// checked again after it is issued (a refusal then revokes it). Eviction
// kicks the active users an enforced whitelist no longer admits. One instance
// per request (its repositories are the request's); the ticket store and the
// kicker guard themselves. The password is never logged.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "halvern/logging/Log.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/replication/ConnectionTicket.hpp"
#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/web/WebRecords.hpp"
#include "halvern/web/data/BannedPlayerRepository.hpp"
#include "halvern/web/data/SettingsRepository.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/data/WhitelistedPlayerRepository.hpp"
#include "halvern/web/routing/RouteTable.hpp"

namespace halvern::relay::web {

struct PlayerAccessResult {
  bool IsAllowed = true;
  std::optional<PlayerAccessDenialReason> DenialReason;
  static PlayerAccessResult Allowed() { return {}; }
  static PlayerAccessResult Deny(PlayerAccessDenialReason reason) { return {false, reason}; }
};

struct PlayerAdmission {
  std::optional<api::multiplayer::ConnectionTicket> Ticket;
  std::optional<PlayerAccessDenialReason> DenialReason;
};

// Whether the master server has banned this server (none: never).
using ServerBanCheck = std::function<bool()>;

class IPlayerAccessService {
 public:
  virtual ~IPlayerAccessService() = default;
  virtual PlayerAdmission Admit(const native::Guid& user, std::string_view password_header) = 0;
  virtual PlayerAccessResult Check(const native::Guid& user, std::string_view password_header) = 0;
  virtual void EvictInadmissible() = 0;
};

class PlayerAccessService final : public IPlayerAccessService {
 public:
  struct Dependencies {
    std::shared_ptr<server::IConnectionTicketStore> tickets;
    std::shared_ptr<server::IPlayerKicker> kicker;
    std::function<int()> connected_players;
    std::shared_ptr<const server::ServerOptions> server_options;
    std::shared_ptr<const server::ServerListOptions> list_options;
    ServerBanCheck server_banned;
    std::shared_ptr<IUserRepository> users;
    std::shared_ptr<IBannedPlayerRepository> bans;
    std::shared_ptr<IWhitelistedPlayerRepository> whitelist;
    std::shared_ptr<ISettingsRepository> settings;
  };
  explicit PlayerAccessService(Dependencies dependencies);

  PlayerAdmission Admit(const native::Guid& user, std::string_view password_header) override;
  PlayerAccessResult Check(const native::Guid& user, std::string_view password_header) override;
  void EvictInadmissible() override;

  // None when the password check passes.
  std::optional<PlayerAccessResult> CheckPassword(std::string_view password_header) const;
  bool IsAdmin(const std::string& guid_text);

 private:
  Dependencies d_;
  logging::Logger logger_;
};

// Runs the endpoint, then the request's EvictInadmissible (not when it threw).
class PlayerAccessEvictionFilter final : public IEndpointFilter {
 public:
  static constexpr std::string_view kName = "PlayerAccessEvictionFilter";
  std::string_view Name() const override { return kName; }
  ResultPtr Invoke(EndpointFilterContext& context,
                   const std::function<ResultPtr(EndpointFilterContext&)>& next) override;
};

// Standard Base64 (with its "=" fill) to bytes; none when malformed.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace halvern::relay::web
