#include "halvern/web/setup/SetupEndpoints.hpp"

namespace halvern::relay::web {

SetupStatusResponse SetupEndpoints::GetStatus(IPermissionRepository& permissions) {
  return SetupStatusResponse{permissions.HasAnyAdmin()};
}

SetupEndpoints::VerifyPinResult SetupEndpoints::VerifyPin(SetupPinStore& store,
                                                          IPermissionRepository& permissions,
                                                          const VerifyPinRequest& request) {
  if (permissions.HasAnyAdmin()) return {PinAnswer::AlreadyInitialized, {}};
  if (store.CheckPin(std::optional<std::string>(request.Pin)) != SetupPinStore::PinCheck::Accepted)
    return {PinAnswer::InvalidPin, {}};
  return {PinAnswer::CookieIssued, store.IssueSetupToken()};
}

std::string SetupEndpoints::SetupCookieHeader(std::string_view token, bool secure) {
  std::string header(kSetupCookieName);
  header += '=';
  header += token;
  header += "; max-age=" + std::to_string(SetupPinStore::kSetupTokenLifetime.count()) + "; path=/";
  if (secure) header += "; secure";
  header += "; samesite=lax; httponly";
  return header;
}

}  // namespace halvern::relay::web
