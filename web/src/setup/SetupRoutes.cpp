#include "halvern/web/setup/SetupRoutes.hpp"

#include <boost/json.hpp>

#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/primitives/Error.hpp"

namespace halvern::relay::web {
namespace {

void WriteJsonString(std::string& out, std::string_view text) {
  out += boost::json::serialize(boost::json::string(text));
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

ResultPtr SetupCookieResult(std::string token) {
  return std::make_shared<CallbackResult>([token = std::move(token)](HttpContext& context) {
    // The web host serves plain HTTP, so the cookie is never marked Secure.
    context.Response().headers.Append("Set-Cookie", SetupEndpoints::SetupCookieHeader(token, false));
    context.Response().status = 200;
  });
}

}  // namespace

void WebJsonContract<SetupStatusResponse>::WriteEndpoint(std::string& out, const SetupStatusResponse& value) {
  out += value.Initialized ? "{\"initialized\":true}" : "{\"initialized\":false}";
}
void WebJsonContract<SetupStatusResponse>::WriteContract(std::string& out, const SetupStatusResponse& value) {
  out += value.Initialized ? "{\"Initialized\":true}" : "{\"Initialized\":false}";
}
bool WebJsonContract<SetupStatusResponse>::Read(std::string_view text,
                                                std::optional<SetupStatusResponse>& out, std::string& error) {
  boost::system::error_code ec;
  const auto doc = boost::json::parse(text, ec);
  if (ec) return error = ec.message(), false;
  if (doc.is_null()) return out.reset(), true;
  if (!doc.is_object()) return error = "not an object", false;
  SetupStatusResponse value;
  for (const auto& [key, member] : doc.as_object()) {
    if (!EqualsIgnoreAsciiCase(key, "Initialized")) continue;
    if (!member.is_bool()) return error = "Initialized is not a boolean", false;
    value.Initialized = member.as_bool();
  }
  out = value;
  return true;
}

void WebJsonContract<VerifyPinRequest>::WriteEndpoint(std::string& out, const VerifyPinRequest& value) {
  out += "{\"pin\":";
  if (value.Pin)
    WriteJsonString(out, *value.Pin);
  else
    out += "null";
  out += '}';
}
void WebJsonContract<VerifyPinRequest>::WriteContract(std::string& out, const VerifyPinRequest& value) {
  out += "{\"Pin\":";
  if (value.Pin)
    WriteJsonString(out, *value.Pin);
  else
    out += "null";
  out += '}';
}
bool WebJsonContract<VerifyPinRequest>::Read(std::string_view text, std::optional<VerifyPinRequest>& out,
                                             std::string& error) {
  boost::system::error_code ec;
  const auto doc = boost::json::parse(text, ec);
  if (ec) return error = ec.message(), false;
  if (doc.is_null()) return out.reset(), true;
  if (!doc.is_object()) return error = "not an object", false;
  VerifyPinRequest value;
  for (const auto& [key, member] : doc.as_object()) {
    if (!EqualsIgnoreAsciiCase(key, "Pin")) continue;
    if (member.is_null())
      value.Pin.reset();
    else if (member.is_string())
      value.Pin = std::string(member.as_string());
    else
      return error = "Pin is not a string", false;
  }
  out = std::move(value);
  return true;
}

void SetupRoutes::MapSetupEndpoints(RouteGroupBuilder& group) {
  group
      .MapGet("/status", Bind(
                             [](const std::shared_ptr<IPermissionRepository>& permissionRepo) -> ResultPtr {
                               return Results::Ok(SetupEndpoints::GetStatus(*permissionRepo));
                             },
                             Service<IPermissionRepository>("permissionRepo")))
      .Produces(200, "SetupStatusResponse", {"application/json"});
  group
      .MapPost("/verify-pin",
               Bind(
                   [](HttpContext&, const std::shared_ptr<SetupPinStore>& pinStore,
                      const std::shared_ptr<IPermissionRepository>& permissionRepo,
                      const VerifyPinRequest& request) -> ResultPtr {
                     auto result = SetupEndpoints::VerifyPin(*pinStore, *permissionRepo, request);
                     switch (result.answer) {
                       case SetupEndpoints::PinAnswer::AlreadyInitialized:
                         return Results::Conflict(primitives::Error{"Setup.AlreadyInitialized"});
                       case SetupEndpoints::PinAnswer::InvalidPin:
                         return Results::ContractJson(primitives::Error{"Setup.InvalidPin"}, 403);
                       case SetupEndpoints::PinAnswer::CookieIssued:
                         break;
                     }
                     return SetupCookieResult(std::move(result.token));
                   },
                   Context("context"), Service<SetupPinStore>("pinStore"),
                   Service<IPermissionRepository>("permissionRepo"), Body<VerifyPinRequest>("request")))
      .RequireRateLimiting("verify-pin");
}

}  // namespace halvern::relay::web
