#pragma once
// Request identity: the caller's user GUID (the first "sub" claim over all
// identities, parsed by the standard GUID forms; a later "sub" is never
// tried) and display name (the first "name" claim). Pure functions.
#include <optional>
#include <string>

#include "halvern/native/Guid.hpp"
#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

struct HelperExtensions {
  static std::optional<native::Guid> GetUserGuid(const ClaimsPrincipal& principal);
  static std::optional<native::Guid> GetUserGuid(const HttpContext& context) {
    return GetUserGuid(context.User());
  }
  static std::optional<std::string> GetUserName(const HttpContext& context);
};

}  // namespace halvern::relay::web
