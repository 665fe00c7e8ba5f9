/*
 * Decides whether a player may join the server, and kicks connected players whom the whitelist no
 * longer covers. Admit is the way in: it runs Check, takes a ticket, runs Check again and revokes
 * the ticket if the answer has changed. Check stops at the first reason to refuse, in the order
 * server ban, capacity, player ban, password, whitelist. PlayerAccessEvictionFilter lets the
 * endpoint run first and evicts afterwards, so the eviction follows whatever the endpoint did.
 */
#include "halvern/web/admission/PlayerAccessService.hpp"

#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/data/SettingKeys.hpp"
#include "halvern/web/setup/SetupPinStore.hpp"

namespace halvern::relay::web {

// Returns nothing for a length that is not a multiple of four or for a character outside the
// alphabet, which includes a '=' anywhere but in the last two places.
std::optional<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // White space is allowed between the characters, as the platform's decoder does.
  std::string clean;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  std::size_t fill = 0;
  while (fill < 2 && fill < clean.size() && clean[clean.size() - 1 - fill] == '=') ++fill;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < clean.size() - fill; ++i) {
    int v = value(clean[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Each character adds 6 bits and a byte leaves as soon as 8 are there. "TWFu" is 19, 22, 5, 46
    // and gives "Man"; "TQ==" gives "M", and the 4 bits left over are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

PlayerAccessService::PlayerAccessService(Dependencies dependencies)
    : d_(std::move(dependencies)),
      logger_(logging::GetLogger("Halvern.Relay.Web.Services.PlayerAccessService")) {}

// An empty result means no objection, either because no password is configured or because it
// matched. A header that cannot be decoded counts as a wrong password, not as a missing one.
std::optional<PlayerAccessResult> PlayerAccessService::CheckPassword(std::string_view password_header) const {
  const auto& configured = d_.server_options ? d_.server_options->Password : std::nullopt;
  if (!configured || configured->empty()) return std::nullopt;
  if (password_header.empty()) return PlayerAccessResult::Deny(PlayerAccessDenialReason::PasswordRequired);
  auto decoded = DecodeBase64(password_header);
  if (!decoded) return PlayerAccessResult::Deny(PlayerAccessDenialReason::WrongPassword);
  if (!ConstantTimeEquals(*decoded, *configured))
    return PlayerAccessResult::Deny(PlayerAccessDenialReason::WrongPassword);
  return std::nullopt;
}

bool PlayerAccessService::IsAdmin(const std::string& guid_text) {
  const std::string one[] = {guid_text};
  return d_.users->GetAdminSubjectIds(one).count(guid_text) != 0;
}

PlayerAccessResult PlayerAccessService::Check(const native::Guid& user, std::string_view password_header) {
  if (d_.server_banned && d_.server_banned())
    return PlayerAccessResult::Deny(PlayerAccessDenialReason::ServerBanned);
  // The limit itself is already full: with MaxPlayers 32, the check passes at 31 connected players
  // and refuses at 32. Without a player counter or list options there is no limit here.
  if (d_.list_options && d_.list_options->Enabled && d_.connected_players &&
      d_.connected_players() >= d_.list_options->MaxPlayers)
    return PlayerAccessResult::Deny(PlayerAccessDenialReason::ServerFull);
  const std::string guid = user.ToString();
  if (d_.bans->IsBanned(guid)) return PlayerAccessResult::Deny(PlayerAccessDenialReason::Banned);
  if (auto refused = CheckPassword(password_header)) return *refused;
  if (!GetSetting(*d_.settings, SettingKeys::WhitelistEnforced())) return PlayerAccessResult::Allowed();
  if (d_.whitelist->IsWhitelisted(guid)) return PlayerAccessResult::Allowed();
  // Asked after the whitelist, so an admin who is also whitelisted enters without the warning.
  if (IsAdmin(guid)) {
    logger_.Warning(
        "Whitelist bypass: player [{Guid}] is not on the whitelist but was allowed in as an admin/superuser",
        guid);
    return PlayerAccessResult::Allowed();
  }
  return PlayerAccessResult::Deny(PlayerAccessDenialReason::NotWhitelisted);
}

PlayerAdmission PlayerAccessService::Admit(const native::Guid& user, std::string_view password_header) {
  auto first = Check(user, password_header);
  if (first.DenialReason) return {std::nullopt, first.DenialReason};
  api::multiplayer::ConnectionTicket ticket;
  if (!d_.tickets->TryAdmit(user, ticket)) return {std::nullopt, PlayerAccessDenialReason::AlreadyConnected};
  // The first check and the ticket are not atomic: check again for the ticket just issued.
  auto second = Check(user, password_header);
  if (second.DenialReason) {
    d_.tickets->RevokeAdmission(user, ticket);
    return {std::nullopt, second.DenialReason};
  }
  return {ticket, std::nullopt};
}

void PlayerAccessService::EvictInadmissible() {
  // With the whitelist off nobody is kicked. Bans and the password play no part in this pass.
  if (!GetSetting(*d_.settings, SettingKeys::WhitelistEnforced())) return;
  const auto active = d_.tickets->GetActiveUsers();
  if (active.empty()) return;
  std::vector<std::string> guids;
  guids.reserve(active.size());
  for (const auto& u : active) guids.push_back(u.ToString());
  // Both lookups take the whole list at once; guids[i] belongs to active[i], so the two must keep
  // the same order.
  const auto whitelisted = d_.whitelist->GetGuids(guids);
  const auto admins = d_.users->GetAdminSubjectIds(guids);
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (whitelisted.count(guids[i]) || admins.count(guids[i])) continue;
    logger_.Information("Player [{Guid}] is no longer admitted by the whitelist, kicking", guids[i]);
    if (d_.kicker) d_.kicker->KickPlayer(active[i], server::DisconnectedReason::Kicked);
  }
}

ResultPtr PlayerAccessEvictionFilter::Invoke(EndpointFilterContext& context,
                                             const std::function<ResultPtr(EndpointFilterContext&)>& next) {
  // If the endpoint throws, the eviction is skipped.
  auto result = next(context);
  context.Http().Services().GetRequired<IPlayerAccessService>()->EvictInadmissible();
  return result;
}

}  // namespace halvern::relay::web
