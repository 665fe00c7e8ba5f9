#include "halvern/web/setup/SetupRoutes.hpp"

#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/primitives/Error.hpp"

namespace halvern::relay::web {
namespace {

ResultPtr SetupCookieResult(std::string token) {
  return std::make_shared<CallbackResult>([token = std::move(token)](HttpContext& context) {
    // The web host serves plain HTTP, so the cookie is never marked Secure.
    context.Response().headers.Append("Set-Cookie", SetupEndpoints::SetupCookieHeader(token, false));
    context.Response().status = 200;
  });
}

}  // namespace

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
