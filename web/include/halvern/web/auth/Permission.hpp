#pragma once
// The five administrator permissions and the claims of a session principal:
// which claim types carry the user id, subject, name, security stamp,
// superuser flag, permissions and avatar, and the helpers that build and read
// them. Pure functions, any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

struct Permission {
  static constexpr std::string_view UsersManage = "users.manage";
  static constexpr std::string_view TerminalAccess = "terminal.access";
  static constexpr std::string_view DashboardAccess = "dashboard.access";
  static constexpr std::string_view PlayersManage = "players.manage";
  static constexpr std::string_view SettingsManage = "settings.manage";
  static constexpr std::array<std::string_view, 5> All = {UsersManage, TerminalAccess, DashboardAccess,
                                                          PlayersManage, SettingsManage};
  static bool IsKnown(std::string_view name) noexcept;
  // All five (in the order of All) for a superuser, else the stored names.
  static std::vector<std::string> EffectiveFor(const UserEntity& user, std::span<const std::string> stored);
};

namespace claim_types {
inline constexpr std::string_view NameIdentifier =
    "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/nameidentifier";
inline constexpr std::string_view Name = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/name";
inline constexpr std::string_view Subject = "sub";
inline constexpr std::string_view SecurityStamp = "halvern:security_stamp";
inline constexpr std::string_view Superuser = "halvern:superuser";
inline constexpr std::string_view PermissionClaim = "halvern:permission";
inline constexpr std::string_view Picture = "picture";
inline constexpr std::string_view Scope = "scope";
}  // namespace claim_types

// The authentication type of a session identity.
inline constexpr std::string_view kSessionAuthenticationType = "oidc";

struct ClaimsPrincipalExtensions {
  // The first name-identifier claim as a signed 64-bit decimal.
  static std::optional<std::int64_t> GetUserId(const ClaimsPrincipal& principal);
  static std::vector<std::string> GetPermissions(const ClaimsPrincipal& principal);
  static bool IsSuperuser(const ClaimsPrincipal& principal);
  static ClaimsIdentity BuildClaimsIdentity(const UserEntity& user, std::span<const std::string> permissions);
};

}  // namespace halvern::relay::web
