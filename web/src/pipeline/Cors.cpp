#include "halvern/web/pipeline/Cors.hpp"

#include <algorithm>

#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

namespace {
bool OriginAllowed(const CorsPolicy& policy, std::string_view origin) {
  if (policy.any_origin) return true;
  return std::any_of(policy.origins.begin(), policy.origins.end(),
                     [&](const std::string& o) { return EqualsIgnoreCase(o, origin); });
}
}  // namespace

bool ApplyCors(const CorsPolicy& policy, HttpContext& context) {
  auto& request = context.Request();
  auto& response = context.Response();
  auto origin = request.headers.Get("Origin");
  const bool preflight =
      request.method == "OPTIONS" && request.headers.Contains("Access-Control-Request-Method");
  if (!origin) return false;
  if (!policy.any_origin) response.headers.Append("Vary", "Origin");
  if (!OriginAllowed(policy, *origin)) {
    if (preflight) response.status = 204;
    return preflight;
  }
  response.headers.Set("Access-Control-Allow-Origin",
                       policy.any_origin ? std::string("*") : std::string(*origin));
  if (policy.allow_credentials) response.headers.Set("Access-Control-Allow-Credentials", "true");
  if (!preflight) return false;
  response.status = 204;
  if (auto m = request.headers.Get("Access-Control-Request-Method"))
    response.headers.Set("Access-Control-Allow-Methods", std::string(*m));
  if (auto h = request.headers.Get("Access-Control-Request-Headers"))
    response.headers.Set("Access-Control-Allow-Headers", std::string(*h));
  return true;
}

}  // namespace halvern::relay::web
