#pragma once
// The first-run setup answers, apart from HTTP: whether setup is done, and
// the PIN check that issues the setup token behind the "halvern_setup"
// cookie. The route rows that bind them live in SetupRoutes.hpp. Request
// threads, any number at once (the store guards itself).
#include <optional>
#include <string>
#include <string_view>

#include "halvern/web/WebRecords.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/setup/SetupPinStore.hpp"

namespace halvern::relay::web {

inline constexpr std::string_view kSetupCookieName = "halvern_setup";

struct SetupEndpoints {
  enum class PinAnswer { CookieIssued, AlreadyInitialized, InvalidPin };
  struct VerifyPinResult {
    PinAnswer answer = PinAnswer::InvalidPin;
    std::string token;  // CookieIssued: the new setup token
  };

  static SetupStatusResponse GetStatus(IPermissionRepository& permissions);
  // An administrator: AlreadyInitialized, the PIN not looked at. A wrong or
  // missing PIN (a body without "Pin" binds it empty), or a spent failure
  // budget: InvalidPin. Else a new token.
  static VerifyPinResult VerifyPin(SetupPinStore& store, IPermissionRepository& permissions,
                                   const VerifyPinRequest& request);
  // "halvern_setup=<token>; max-age=600; path=/; secure; samesite=lax; httponly";
  // "secure" only when the request came over HTTPS.
  static std::string SetupCookieHeader(std::string_view token, bool secure);
};

}  // namespace halvern::relay::web
