/*
 * Turns a user record into the claims of a session identity and reads such claims back from a
 * principal. Writer and readers meet only in the claim type constants and the text of the values,
 * so a change to either must be made on both sides. The readers search the principal's identities
 * in order, not just the first one.
 */
#include "halvern/web/auth/Permission.hpp"

#include <charconv>

namespace halvern::relay::web {

bool Permission::IsKnown(std::string_view name) noexcept {
  for (auto p : All)
    if (p == name) return true;
  return false;
}

// For a superuser the stored list is ignored in favour of all known names; for others it is copied
// as it stands, without a check against `IsKnown`.
std::vector<std::string> Permission::EffectiveFor(const UserEntity& user,
                                                  std::span<const std::string> stored) {
  if (user.IsSuperuser) return {All.begin(), All.end()};
  return {stored.begin(), stored.end()};
}

namespace {
// The result points into `principal`, so it must not outlive it or a change to its claims.
const Claim* FirstClaim(const ClaimsPrincipal& principal, std::string_view type) {
  for (const auto& identity : principal.identities)
    for (const auto& claim : identity.claims)
      if (claim.type == type) return &claim;
  return nullptr;
}
}  // namespace

std::optional<std::int64_t> ClaimsPrincipalExtensions::GetUserId(const ClaimsPrincipal& principal) {
  const Claim* claim = FirstClaim(principal, claim_types::NameIdentifier);
  if (!claim || claim->value.empty()) return std::nullopt;
  std::int64_t id = 0;
  const char* begin = claim->value.data();
  const char* end = begin + claim->value.size();
  // `from_chars` accepts a minus sign but no plus, so a leading plus is stepped over: `+42` reads
  // as 42.
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, id);
  // The whole value has to be the number: `42x` stops before the end and an overflowing one sets
  // `ec`, and both count as no id.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

std::vector<std::string> ClaimsPrincipalExtensions::GetPermissions(const ClaimsPrincipal& principal) {
  std::vector<std::string> names;
  for (const auto& identity : principal.identities)
    for (const auto& claim : identity.claims)
      if (claim.type == claim_types::PermissionClaim) names.push_back(claim.value);
  return names;
}

bool ClaimsPrincipalExtensions::IsSuperuser(const ClaimsPrincipal& principal) {
  for (const auto& identity : principal.identities)
    for (const auto& claim : identity.claims)
      if (claim.type == claim_types::Superuser && claim.value == "true") return true;
  return false;
}

ClaimsIdentity ClaimsPrincipalExtensions::BuildClaimsIdentity(const UserEntity& user,
                                                              std::span<const std::string> permissions) {
  ClaimsIdentity identity;
  identity.authentication_type = std::string(kSessionAuthenticationType);
  auto add = [&](std::string_view type, std::string value) {
    identity.claims.push_back(Claim{std::string(type), std::move(value)});
  };
  add(claim_types::NameIdentifier, std::to_string(user.Id));
  add(claim_types::Subject, user.SubjectId);
  add(claim_types::Name, user.Username);
  add(claim_types::SecurityStamp, user.SecurityStamp);
  // Written only when true, so a missing claim is what `IsSuperuser` reads as false.
  if (user.IsSuperuser) add(claim_types::Superuser, "true");
  for (auto& name : Permission::EffectiveFor(user, permissions)) add(claim_types::PermissionClaim, name);
  if (user.AvatarUrl) add(claim_types::Picture, *user.AvatarUrl);
  return identity;
}

}  // namespace halvern::relay::web
