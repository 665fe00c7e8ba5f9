#include "halvern/web/primitives/HelperExtensions.hpp"

#include "halvern/web/binding/ValueParsing.hpp"

namespace halvern::relay::web {

std::optional<native::Guid> HelperExtensions::GetUserGuid(const ClaimsPrincipal& principal) {
  const Claim* sub = principal.FindFirst("sub");
  if (!sub) return std::nullopt;
  return ParseGuidText(sub->value);
}

std::optional<std::string> HelperExtensions::GetUserName(const HttpContext& context) {
  const Claim* name = context.User().FindFirst("name");
  if (!name) return std::nullopt;
  return name->value;
}

}  // namespace halvern::relay::web
