/*
 * Works out the CORS fields for an origin and writes them to a response or to a plain field list.
 * Both AddCorsFields forms share CorsFieldsFor, so they follow one rule. AnswerPreflight sets just
 * the status, methods and headers; WebApplication::ProcessRequest adds the origin fields after
 * Dispatch.
 */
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

CorsFields CorsFieldsFor(const CorsPolicy& policy, std::string_view origin) {
  CorsFields fields;
  // Set before the origin is checked: with a list of origins even a refusal depends on Origin, so
  // caches must keep the answers apart. With any origin allowed the answer is "*" for everyone.
  fields.vary_origin = !policy.any_origin;
  if (!OriginAllowed(policy, origin)) return fields;
  fields.allow_origin = policy.any_origin ? std::string_view("*") : origin;
  fields.allow_credentials = policy.allow_credentials;
  return fields;
}

void AddCorsFields(const CorsPolicy& policy, HttpContext& context) {
  auto origin = context.Request().headers.Get("Origin");
  auto& response = context.Response();
  if (!origin || response.started) return;
  // Vary may name other fields already (Accept-Encoding); the rest are CORS's alone.
  CorsFieldsFor(policy, *origin).ForEach([&](std::string_view name, std::string_view value) {
    if (name == "Vary")
      response.headers.Append(name, value);
    else
      response.headers.Set(name, value);
  });
}

void AddCorsFields(const CorsPolicy& policy, std::string_view origin,
                   std::vector<std::pair<std::string, std::string>>& fields) {
  CorsFieldsFor(policy, origin).ForEach([&](std::string_view name, std::string_view value) {
    // Vary becomes an entry of its own here; nothing is merged with fields already in the list.
    fields.emplace_back(name, value);
  });
}

// True means the request is answered and the caller stops; false leaves the response untouched for
// normal routing.
bool AnswerPreflight(const CorsPolicy& policy, HttpContext& context) {
  const auto& request = context.Request();
  auto origin = request.headers.Get("Origin");
  if (!origin || request.method != "OPTIONS" || !request.headers.Contains("Access-Control-Request-Method"))
    return false;
  auto& response = context.Response();
  response.status = 204;
  // A refused origin still gets 204, but without the allow fields, and it is the browser that then
  // blocks the call.
  if (!OriginAllowed(policy, *origin)) return true;
  if (auto m = request.headers.Get("Access-Control-Request-Method"))
    response.headers.Set("Access-Control-Allow-Methods", *m);
  if (auto h = request.headers.Get("Access-Control-Request-Headers"))
    response.headers.Set("Access-Control-Allow-Headers", *h);
  return true;
}

}  // namespace halvern::relay::web
